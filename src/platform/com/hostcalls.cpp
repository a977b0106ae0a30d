/*
 * Handles the D-Bus messages that reach the activator and instance paths, on the bus thread.
 * handleActivator creates an object and registers it under a random path. handleObject checks the
 * caller's account, then routes to Introspect, Release, Properties or a method. Decoded arguments
 * become a PendingCall, which enqueue and startNext run on a pool worker, one call per instance at
 * a time. The worker posts its Outcome to the shared completion sink. drainCompletions then
 * matches it to inFlight_, sends the reply and starts the instance's next call. The worker lambda
 * touches none of instances_, inFlight_ or senders_.
 */
#include "platform/com/hostcore.h"

#include "base/text.h"

#include <sys/random.h>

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
        // An interface with no members, so every find on it fails. As a function-local static it
        // is built once, on first use.
        static const InterfaceDesc none{"IUnknown", "{00000000-0000-0000-C000-000000000046}", {}};
        return none;
    }
    HRESULT invoke(const MemberDesc&, const std::vector<Variant>&, Variant&, ErrorInfo&) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
};

// Formats the D-Bus error text. An empty description falls back to hresultText of the code. A
// non-empty one goes through busString, so an embedded NUL cannot cut the message short.
std::string errorText(const Outcome& outcome)
{
    const std::string text =
        outcome.error.description.empty() ? hresultText(outcome.hr) : busString(outcome.error.description);
    return hresultHex(outcome.hr) + ": " + text;
}

// The number of complete types in a signature: "si" 2, "a{sv}i" 2.
size_t completeTypes(std::string_view signature) noexcept
{
    // Trace of "ai(ii)": the 'a' is not counted, and the 'i' after it closes the array at depth 0
    // (1). The '(' raises the depth, so the inner i's are not counted; ')' returns to depth 0 and
    // counts (2).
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

// 128 random bits in hexadecimal: an object's path names no more than its creator was told.
std::string unguessableName()
{
    unsigned char bits[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, or be interrupted. The loop retries after EINTR
    // and continues from the bytes already read. Any other failure, or a zero-length read, throws
    // rather than produce a shorter name.
    while (got < sizeof bits) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("no random numbers");
        got += size_t(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : bits) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

// An object made for a caller goes as it was used: its destructor (which may end a print job the
// caller left open, in the caller's hive) runs with the caller's rights, on whichever thread drops
// the last reference: the bus thread at a Release, or the worker of a call still running.
ObjectRef boundToCaller(ObjectRef object, std::shared_ptr<const CallerIdentity> caller)
{
    // With no caller to act as, or with no object, the reference is returned as it is.
    if (!caller || !object)
        return object;
    DispatchObject* raw = object.get();
    // The new reference shares the raw pointer but owns nothing itself. Its deleter holds the
    // original reference, and only when the last copy of the new one goes does it drop the
    // original inside an ActAsCaller scope.
    return ObjectRef(raw, [object = std::move(object), caller = std::move(caller)](DispatchObject*) mutable {
        ActAsCaller scope(caller);
        object.reset();
    });
}

} // namespace

const Sender* Host::senderOf(sd_bus_message* m)
{
    const char* name = sd_bus_message_get_sender(m);
    if (!name || !*name) {
        // A peer-to-peer connection has no bus names: its one peer is whoever connected.
        static const Sender peer{"", ::geteuid(), nullptr};
        return options_.actForCaller ? nullptr : &peer;
    }
    // Results are cached per unique bus name. The entry is dropped when NameOwnerChanged reports
    // that the name has left the bus.
    if (auto it = senders_.find(name); it != senders_.end())
        return &it->second;
    // The account the bus authenticated the connection as (the daemon's record of the peer's
    // effective uid when it connected, not anything the client says), asked once per connection.
    sd_bus_creds* creds = nullptr;
    uid_t uid = uid_t(-1);
    const int r = sd_bus_get_name_creds(bus_, name, SD_BUS_CREDS_EUID, &creds);
    const bool known = r >= 0 && sd_bus_creds_get_euid(creds, &uid) >= 0;
    sd_bus_creds_unref(creds);
    // A sender whose credentials cannot be read is refused and is not cached, so a later call from
    // it asks again.
    if (!known)
        return nullptr;
    Sender sender{name, uid, nullptr};
    if (options_.actForCaller) {
        sender.caller = lookUpCaller(uid);
        if (!sender.caller)
            return nullptr;
    }
    return &senders_.emplace(name, std::move(sender)).first->second;
}

bool Host::mayUse(const Sender& sender, const Instance& instance) noexcept
{
    // Root (uid 0) may use any instance; anyone else may use only the instances made for their own
    // uid.
    return sender.uid == instance.ownerUid || sender.uid == 0;
}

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
    // Returning 0 leaves a member that this object does not implement to sd-bus.
    if (!bound && !sd_bus_message_is_method_call(m, activatorInterface, "CreateDetachedObject"))
        return 0;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0)
        return replyError(m, E_INVALIDARG);
    // Once the idle exit has released the name, no new objects are made, so run can end as soon as
    // inFlight_ is empty.
    if (leaving_)
        return replyError(m, CO_E_SERVER_EXEC_FAILURE);
    const Sender* sender = senderOf(m);
    if (!sender)
        return replyError(m, E_ACCESSDENIED);
    // Created here, on the bus thread: the binding to the caller must exist before the bus can tell
    // us that the caller has gone.
    ObjectRef object;
    if (HRESULT hr = classes_.createInstance(toWide(name ? name : ""), object); FAILED(hr))
        return replyError(m, hr);
    const std::string path =
        addInstance(boundToCaller(std::move(object), sender->caller), bound ? sender->name : "", sender->uid);
    return sd_bus_reply_method_return(m, "o", path.c_str());
}

std::string Host::addInstance(ObjectRef object, const std::string& owner, uid_t ownerUid)
{
    Instance instance;
    // The object is dereferenced for its interface name, so it must not be null. createInstance
    // returns S_OK only with a non-null object, and toPath filters out null.
    instance.path = std::string(objectPrefix) + "/" + unguessableName();
    instance.interfaceName = std::string("org.ravenquill.Ravenhost.") + object->interfaceDesc().name;
    instance.object = std::move(object);
    instance.owner = owner;
    instance.ownerUid = ownerUid;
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
        // Each queued message was referenced at enqueue, so it is answered and unreferenced here.
        // Erasing the instance drops the map's object reference. A running call keeps its worker's
        // copy, and drainCompletions answers its inFlight_ entry later.
        replyError(call.message, RPC_E_DISCONNECTED);
        sd_bus_message_unref(call.message);
    }
    instances_.erase(it);
}

void Host::releaseOwner(const std::string& owner)
{
    // Paths are collected first because release erases from instances_, which would break a loop
    // iterating it.
    std::vector<std::string> paths;
    for (const auto& [path, instance] : instances_)
        if (instance.owner == owner)
            paths.push_back(path);
    for (const std::string& path : paths)
        release(path);
}

ObjectPaths Host::paths(const Sender& sender)
{
    ObjectPaths p;
    // Another account's object is no object of ours to this sender: the path is taken as a foreign
    // one, which no interface of ours is found on.
    p.toObject = [this, sender](const char* path, bool& known) -> ObjectRef {
        // known is always set true. A path that is not ours, or that belongs to another account,
        // becomes a ForeignObject, so with this host readBusValue never answers E_INVALIDARG.
        known = true;
        if (!path || std::string_view(path) == "/")
            return nullptr;
        auto it = instances_.find(path);
        return it != instances_.end() && mayUse(sender, it->second) ? it->second.object
                                                                     : std::make_shared<ForeignObject>();
    };
    // The sender is captured by value, but both lambdas hold this, so they are usable only while
    // the host lives. A null object maps to "/".
    p.toPath = [this, sender](const ObjectRef& object) -> std::string {
        if (!object)
            return "/";
        for (const auto& [path, instance] : instances_)
            if (instance.object == object)
                return path;
        // An object a call hands out lives as the object it came from: bound to the same client.
        return addInstance(object, sender.name, sender.uid);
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
    const Sender* sender = senderOf(m);
    if (!sender || !mayUse(*sender, instance))
        return replyError(m, E_ACCESSDENIED);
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
        return handleProperties(m, instance, *sender);
    if (iface.empty() || iface == instance.interfaceName)
        return handleMethod(m, instance, *sender, member);
    return 0;
}

int Host::handleMethod(sd_bus_message* m, Instance& instance, const Sender& sender, const char* name)
{
    const MemberDesc* member = instance.object->interfaceDesc().find(std::string_view(name), MemberKind::Method);
    if (!member)
        return replyError(m, DISP_E_MEMBERNOTFOUND);
    std::string signature;
    // The expected signature is the parameters' codes in order: a Bstr followed by a Long gives
    // "si".
    for (const ParamDesc& p : member->params)
        signature += dbusTypeCode(p.type);
    if (!sd_bus_message_has_signature(m, signature.c_str())) {
        const char* given = sd_bus_message_get_signature(m, 1);
        // Counting complete types tells the two errors apart. For an expected "si", the signature
        // "s" has 1 type and gives DISP_E_BADPARAMCOUNT, while "ss" has 2 and gives
        // DISP_E_TYPEMISMATCH.
        return replyError(m, completeTypes(given ? given : "") == member->params.size() ? DISP_E_TYPEMISMATCH
                                                                                        : DISP_E_BADPARAMCOUNT,
                          toWide(std::string("Signature of ") + member->name + " is \"" + signature + "\""));
    }
    std::vector<Variant> args(member->params.size());
    const ObjectPaths p = paths(sender);
    for (size_t i = 0; i < args.size(); ++i)
        if (HRESULT hr = readBusValue(m, dbusTypeCode(member->params[i].type), args[i], p); FAILED(hr))
            return replyError(m, hr);
    const DISPID id = member->id;
    // The message gets its own reference for the reply sent later. Returning 1 tells sd-bus the
    // call is handled, although no reply has been sent yet.
    enqueue(instance, {sd_bus_message_ref(m), ReplyKind::Method, member,
                       [id, args = std::move(args)](DispatchObject& object) mutable {
                           Outcome o;
                           o.hr = dispatchCall(object, id, MemberKind::Method, std::move(args), o.value, o.error);
                           return o;
                       }, sender});
    return 1;
}

int Host::handleProperties(sd_bus_message* m, Instance& instance, const Sender& sender)
{
    const InterfaceDesc& desc = instance.object->interfaceDesc();
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0)
        return replyError(m, E_INVALIDARG);
    if (interface && *interface && instance.interfaceName != interface)
        return replyError(m, DISP_E_UNKNOWNINTERFACE);
    if (sd_bus_message_is_method_call(m, nullptr, "GetAll")) {
        // Reads every PropertyGet row in table order. The first failing getter ends the loop with
        // its HRESULT, and reply then sends an error instead of a partial dictionary.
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
                           }, sender});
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
        if (HRESULT hr = readBusValue(m, 'v', args[0], paths(sender)); FAILED(hr))
            return replyError(m, hr);
    }
    const DISPID id = member->id;
    enqueue(instance, {sd_bus_message_ref(m), set ? ReplyKind::PropertySet : ReplyKind::PropertyGet, member,
                       [id, kind, args = std::move(args)](DispatchObject& object) mutable {
                           Outcome o;
                           o.hr = dispatchCall(object, id, kind, std::move(args), o.value, o.error);
                           return o;
                       }, sender});
    return 1;
}

void Host::enqueue(Instance& instance, PendingCall call)
{
    instance.queue.push_back(std::move(call));
    // busy stays true from startNext until drainCompletions handles the running call, so a second
    // call on the same instance waits in the queue.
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
    // The InFlight entry copies the whole sender before its caller is moved into the worker. The
    // message reference passes from the queue to inFlight_.
    inFlight_.emplace(callId, InFlight{call.message, call.kind, call.member, instance.path, call.sender});
    // The worker holds its own copies of the object and of completions_, so neither a release nor
    // the host's end during the call destroys what it uses.
    pool_.submit([object = instance.object, work = std::move(call.work), caller = std::move(call.sender.caller), callId,
                  sink = completions_]() mutable {
        Outcome outcome;
        {
            // The call's file access is its caller's: the kernel checks it against the caller's
            // uid and groups, and what it creates belongs to the caller.
            ActAsCaller scope(caller);
            // With a caller, the call must run as that account. If switching to it fails, the call
            // is refused rather than run with the server's own rights.
            if (caller && !scope.ok()) {
                outcome.hr = E_ACCESSDENIED;
                outcome.error.description = u"The server cannot act with the caller's rights";
            } else {
                outcome = work(*object);
            }
        }
        object.reset(); // a released object goes on the worker, not on the bus thread
        sink->post(callId, std::move(outcome));
    });
}

void Host::drainCompletions()
{
    std::deque<std::pair<uint64_t, Outcome>> done;
    {
        // The queue is swapped out under the lock, so posting workers are held only for the swap,
        // and replies are sent without the lock.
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
    // Built before the switch because appending an object result can register the returned object
    // as a new instance bound to this caller.
    const ObjectPaths p = paths(call.sender);
    if (r >= 0) {
        switch (call.kind) {
        case ReplyKind::Method:
            if (call.member->result != VarType::Empty)
                r = appendBusValue(reply, dbusTypeCode(call.member->result), outcome.value, p);
            break;
        case ReplyKind::PropertyGet: r = appendBusValue(reply, 'v', outcome.value, p); break;
        case ReplyKind::PropertySet: break;
        case ReplyKind::PropertyGetAll:
            // GetAll replies with a{sv}: one dict entry per property, name then variant. The first
            // failed append skips the remaining steps.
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
    // When the result cannot be built or sent, the caller still gets an answer: a plain E_FAIL
    // error on the original message.
    if (r < 0) {
        Outcome failed;
        failed.hr = E_FAIL;
        sd_bus_reply_method_errorf(call.message, errorName, "%s", errorText(failed).c_str());
    }
}

} // namespace comhost
