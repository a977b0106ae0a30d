#include "platform/com/hostcore.h"

#include "base/text.h"

namespace comhost {

namespace {

constexpr char activatorXml[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
    " <interface name=\"org.ravenquill.Ravenhost.Activator\">\n"
    "  <method name=\"CreateObject\">\n   <arg name=\"clsidOrProgId\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"object\" type=\"o\" direction=\"out\"/>\n  </method>\n"
    "  <method name=\"CreateDetachedObject\">\n   <arg name=\"clsidOrProgId\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"object\" type=\"o\" direction=\"out\"/>\n  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n   <arg name=\"xml\" type=\"s\" direction=\"out\"/>\n  </method>\n"
    " </interface>\n</node>\n";

// What a path this server does not serve stands for: an object of some other server, which no
// interface of ours is found on. A class that needs one of its own kind says so in its own words,
// as a QueryInterface that fails would make it.
class ForeignObject final : public DispatchObject {
public:
    const InterfaceDesc& interfaceDesc() const noexcept override
    {
        static const InterfaceDesc none{"IUnknown", "{00000000-0000-0000-C000-000000000046}", {}};
        return none;
    }
    HRESULT invoke(const MemberDesc&, const std::vector<Variant>&, Variant&, ErrorInfo&) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
};

std::string errorText(const Outcome& outcome)
{
    const std::string text =
        outcome.error.description.empty() ? hresultText(outcome.hr) : busString(outcome.error.description);
    return hresultHex(outcome.hr) + ": " + text;
}

// The number of complete types in a signature: "si" 2, "a{sv}i" 2.
size_t completeTypes(std::string_view signature) noexcept
{
    size_t count = 0;
    int depth = 0;
    for (char c : signature) {
        if (c == '(' || c == '{')
            ++depth;
        else if (c == ')' || c == '}')
            --depth;
        if (depth == 0 && c != 'a')
            ++count;
    }
    return count;
}

} // namespace

int Host::replyError(sd_bus_message* m, HRESULT hr, const std::u16string& text)
{
    Outcome outcome;
    outcome.hr = hr;
    outcome.error.description = text;
    return sd_bus_reply_method_errorf(m, errorName, "%s", errorText(outcome).c_str());
}

int Host::handleActivator(sd_bus_message* m)
{
    if (sd_bus_message_is_method_call(m, introspectableInterface, "Introspect"))
        return sd_bus_reply_method_return(m, "s", activatorXml);
    const bool bound = sd_bus_message_is_method_call(m, activatorInterface, "CreateObject");
    if (!bound && !sd_bus_message_is_method_call(m, activatorInterface, "CreateDetachedObject"))
        return 0;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0)
        return replyError(m, E_INVALIDARG);
    if (leaving_)
        return replyError(m, CO_E_SERVER_EXEC_FAILURE);
    // Created here, on the bus thread: the binding to the caller must exist before the bus can tell
    // us that the caller has gone.
    ObjectRef object;
    if (HRESULT hr = classes_.createInstance(toWide(name ? name : ""), object); FAILED(hr))
        return replyError(m, hr);
    const char* sender = sd_bus_message_get_sender(m);
    const std::string path = addInstance(std::move(object), bound && sender ? sender : "");
    return sd_bus_reply_method_return(m, "o", path.c_str());
}

std::string Host::addInstance(ObjectRef object, const std::string& owner)
{
    Instance instance;
    instance.path = std::string(objectPrefix) + "/" + std::to_string(nextObject_++);
    instance.interfaceName = std::string("org.ravenquill.Ravenhost.") + object->interfaceDesc().name;
    instance.object = std::move(object);
    instance.owner = owner;
    std::string path = instance.path;
    instances_.emplace(path, std::move(instance));
    return path;
}

void Host::release(const std::string& path)
{
    auto it = instances_.find(path);
    if (it == instances_.end())
        return;
    // Calls still queued never run; a call already running keeps the object alive until it ends.
    for (PendingCall& call : it->second.queue) {
        replyError(call.message, RPC_E_DISCONNECTED);
        sd_bus_message_unref(call.message);
    }
    instances_.erase(it);
}

void Host::releaseOwner(const std::string& owner)
{
    std::vector<std::string> paths;
    for (const auto& [path, instance] : instances_)
        if (instance.owner == owner)
            paths.push_back(path);
    for (const std::string& path : paths)
        release(path);
}

ObjectPaths Host::paths(const std::string& owner)
{
    ObjectPaths p;
    p.toObject = [this](const char* path, bool& known) -> ObjectRef {
        known = true;
        if (!path || std::string_view(path) == "/")
            return nullptr;
        auto it = instances_.find(path);
        return it != instances_.end() ? it->second.object : std::make_shared<ForeignObject>();
    };
    p.toPath = [this, owner](const ObjectRef& object) -> std::string {
        if (!object)
            return "/";
        for (const auto& [path, instance] : instances_)
            if (instance.object == object)
                return path;
        // An object a call hands out lives as the object it came from: bound to the same client.
        return addInstance(object, owner);
    };
    return p;
}

int Host::handleObject(sd_bus_message* m)
{
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return 0;
    const char* path = sd_bus_message_get_path(m);
    auto it = instances_.find(path ? path : "");
    if (it == instances_.end())
        return std::string_view(path ? path : "") == objectPrefix ? 0 : replyError(m, RPC_E_DISCONNECTED);
    Instance& instance = it->second;
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (!member)
        return 0;
    const std::string_view iface = interface ? interface : "";
    if (iface == introspectableInterface && std::string_view(member) == "Introspect")
        return sd_bus_reply_method_return(m, "s", introspectionXml(instance.object->interfaceDesc()).c_str());
    if (iface == objectInterface && std::string_view(member) == "Release") {
        release(instance.path);
        return sd_bus_reply_method_return(m, "");
    }
    if (iface == propertiesInterface)
        return handleProperties(m, instance);
    if (iface.empty() || iface == instance.interfaceName)
        return handleMethod(m, instance, member);
    return 0;
}

int Host::handleMethod(sd_bus_message* m, Instance& instance, const char* name)
{
    const MemberDesc* member = instance.object->interfaceDesc().find(std::string_view(name), MemberKind::Method);
    if (!member)
        return replyError(m, DISP_E_MEMBERNOTFOUND);
    std::string signature;
    for (const ParamDesc& p : member->params)
        signature += dbusTypeCode(p.type);
    if (!sd_bus_message_has_signature(m, signature.c_str())) {
        const char* given = sd_bus_message_get_signature(m, 1);
        return replyError(m, completeTypes(given ? given : "") == member->params.size() ? DISP_E_TYPEMISMATCH
                                                                                        : DISP_E_BADPARAMCOUNT,
                          toWide(std::string("Signature of ") + member->name + " is \"" + signature + "\""));
    }
    std::vector<Variant> args(member->params.size());
    const ObjectPaths p = paths(instance.owner);
    for (size_t i = 0; i < args.size(); ++i)
        if (HRESULT hr = readBusValue(m, dbusTypeCode(member->params[i].type), args[i], p); FAILED(hr))
            return replyError(m, hr);
    const DISPID id = member->id;
    enqueue(instance, {sd_bus_message_ref(m), ReplyKind::Method, member,
                       [id, args = std::move(args)](DispatchObject& object) mutable {
                           Outcome o;
                           o.hr = dispatchCall(object, id, MemberKind::Method, std::move(args), o.value, o.error);
                           return o;
                       }});
    return 1;
}

int Host::handleProperties(sd_bus_message* m, Instance& instance)
{
    const InterfaceDesc& desc = instance.object->interfaceDesc();
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0)
        return replyError(m, E_INVALIDARG);
    if (interface && *interface && instance.interfaceName != interface)
        return replyError(m, DISP_E_UNKNOWNINTERFACE);
    if (sd_bus_message_is_method_call(m, nullptr, "GetAll")) {
        enqueue(instance, {sd_bus_message_ref(m), ReplyKind::PropertyGetAll, nullptr, [](DispatchObject& object) {
                               Outcome o;
                               for (const MemberDesc& row : object.interfaceDesc().members) {
                                   if (row.kind != MemberKind::PropertyGet)
                                       continue;
                                   Variant value;
                                   o.hr = dispatchCall(object, row.id, row.kind, {}, value, o.error);
                                   if (FAILED(o.hr))
                                       break;
                                   o.properties.emplace_back(row.name, std::move(value));
                               }
                               return o;
                           }});
        return 1;
    }
    const char* name = nullptr;
    if (sd_bus_message_read_basic(m, 's', &name) < 0)
        return replyError(m, E_INVALIDARG);
    const bool set = sd_bus_message_is_method_call(m, nullptr, "Set");
    if (!set && !sd_bus_message_is_method_call(m, nullptr, "Get"))
        return 0;
    const MemberKind kind = set ? MemberKind::PropertyPut : MemberKind::PropertyGet;
    const MemberDesc* member = desc.find(std::string_view(name), kind);
    if (!member)
        return replyError(m, DISP_E_MEMBERNOTFOUND);
    std::vector<Variant> args;
    if (set) {
        args.emplace_back();
        if (HRESULT hr = readBusValue(m, 'v', args[0], paths(instance.owner)); FAILED(hr))
            return replyError(m, hr);
    }
    const DISPID id = member->id;
    enqueue(instance, {sd_bus_message_ref(m), set ? ReplyKind::PropertySet : ReplyKind::PropertyGet, member,
                       [id, kind, args = std::move(args)](DispatchObject& object) mutable {
                           Outcome o;
                           o.hr = dispatchCall(object, id, kind, std::move(args), o.value, o.error);
                           return o;
                       }});
    return 1;
}

void Host::enqueue(Instance& instance, PendingCall call)
{
    instance.queue.push_back(std::move(call));
    if (!instance.busy)
        startNext(instance);
}

void Host::startNext(Instance& instance)
{
    if (instance.queue.empty()) {
        instance.busy = false;
        return;
    }
    instance.busy = true;
    PendingCall call = std::move(instance.queue.front());
    instance.queue.pop_front();
    const uint64_t callId = nextCall_++;
    inFlight_.emplace(callId, InFlight{call.message, call.kind, call.member, instance.path, instance.owner});
    pool_.submit([object = instance.object, work = std::move(call.work), callId, sink = completions_]() mutable {
        Outcome outcome = work(*object);
        object.reset(); // a released object goes on the worker, not on the bus thread
        sink->post(callId, std::move(outcome));
    });
}

void Host::drainCompletions()
{
    std::deque<std::pair<uint64_t, Outcome>> done;
    {
        std::lock_guard lock(completions_->mutex);
        done.swap(completions_->done);
    }
    for (auto& [callId, outcome] : done) {
        auto it = inFlight_.find(callId);
        if (it == inFlight_.end())
            continue;
        InFlight call = std::move(it->second);
        inFlight_.erase(it);
        reply(call, outcome);
        sd_bus_message_unref(call.message);
        if (auto inst = instances_.find(call.path); inst != instances_.end())
            startNext(inst->second);
    }
}

void Host::reply(const InFlight& call, const Outcome& outcome)
{
    if (FAILED(outcome.hr)) {
        sd_bus_reply_method_errorf(call.message, errorName, "%s", errorText(outcome).c_str());
        return;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call.message, &reply);
    const ObjectPaths p = paths(call.owner);
    if (r >= 0) {
        switch (call.kind) {
        case ReplyKind::Method:
            if (call.member->result != VarType::Empty)
                r = appendBusValue(reply, dbusTypeCode(call.member->result), outcome.value, p);
            break;
        case ReplyKind::PropertyGet: r = appendBusValue(reply, 'v', outcome.value, p); break;
        case ReplyKind::PropertySet: break;
        case ReplyKind::PropertyGetAll:
            r = sd_bus_message_open_container(reply, 'a', "{sv}");
            for (const auto& [name, value] : outcome.properties) {
                if (r >= 0)
                    r = sd_bus_message_open_container(reply, 'e', "sv");
                if (r >= 0)
                    r = sd_bus_message_append_basic(reply, 's', name.c_str());
                if (r >= 0)
                    r = appendBusValue(reply, 'v', value, p);
                if (r >= 0)
                    r = sd_bus_message_close_container(reply);
            }
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
            break;
        }
    }
    if (r >= 0)
        r = sd_bus_send(bus_, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) {
        Outcome failed;
        failed.hr = E_FAIL;
        sd_bus_reply_method_errorf(call.message, errorName, "%s", errorText(failed).c_str());
    }
}

} // namespace comhost
