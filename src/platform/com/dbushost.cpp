#include "platform/com/dbushost.h"

#include "platform/com/busvalues.h"
#include "platform/com/workerpool.h"

#include "base/text.h"
#include "base/winerror.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr char busName[] = "org.ravenquill.Ravenhost";
constexpr char activatorPath[] = "/org/ravenquill/Ravenhost";
constexpr char objectPrefix[] = "/org/ravenquill/Ravenhost/obj";
constexpr char activatorInterface[] = "org.ravenquill.Ravenhost.Activator";
constexpr char objectInterface[] = "org.ravenquill.Ravenhost.Object";
constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char introspectableInterface[] = "org.freedesktop.DBus.Introspectable";
constexpr char errorName[] = "org.ravenquill.Ravenhost.Error";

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

// The stop request reaches the bus thread through its wake-up descriptor; a signal handler may send
// it, so it is two atomics and a write().
std::atomic<bool> stopRequested{false};
std::atomic<int> stopWakeFd{-1};

void wake(int fd) noexcept
{
    const uint64_t one = 1;
    if (fd >= 0)
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

using Clock = std::chrono::steady_clock;

enum class ReplyKind { Method, PropertyGet, PropertySet, PropertyGetAll };

struct Outcome {
    HRESULT hr = S_OK;
    ErrorInfo error;
    Variant value;
    std::vector<std::pair<std::string, Variant>> properties;
};

// A call waiting for its object. The message stays on the bus thread; the worker sees only the
// work and its result.
struct PendingCall {
    sd_bus_message* message;
    ReplyKind kind;
    const MemberDesc* member;
    std::function<Outcome(DispatchObject&)> work;
};

struct Instance {
    std::string path;
    ObjectRef object;
    std::string owner; // the client's unique name; empty for a detached object
    std::string interfaceName;
    bool busy = false;
    std::deque<PendingCall> queue;
};

struct InFlight {
    sd_bus_message* message;
    ReplyKind kind;
    const MemberDesc* member;
    std::string path;
    std::string owner;
};

// Results travel from the workers to the bus thread here.
struct Completions {
    std::mutex mutex;
    std::deque<std::pair<uint64_t, Outcome>> done;
    int wakeFd = -1;

    void post(uint64_t callId, Outcome outcome)
    {
        std::lock_guard lock(mutex);
        done.emplace_back(callId, std::move(outcome));
        wake(wakeFd);
    }
};

std::string errorText(const Outcome& outcome)
{
    const std::string text =
        outcome.error.description.empty() ? hresultText(outcome.hr) : busString(outcome.error.description);
    return hresultHex(outcome.hr) + ": " + text;
}

class Host {
public:
    Host(const ClassTable& classes, const HostOptions& options) : classes_(classes), options_(options) {}
    ~Host();
    HRESULT run();

private:
    static int onActivator(sd_bus_message* m, void* self, sd_bus_error*);
    static int onObject(sd_bus_message* m, void* self, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);

    HRESULT connect();
    int handleActivator(sd_bus_message* m);
    int handleObject(sd_bus_message* m);
    int handleProperties(sd_bus_message* m, Instance& instance);
    int handleMethod(sd_bus_message* m, Instance& instance, const char* name);
    void enqueue(Instance& instance, PendingCall call);
    void startNext(Instance& instance);
    void drainCompletions();
    void reply(const InFlight& call, const Outcome& outcome);
    int replyError(sd_bus_message* m, HRESULT hr, const std::u16string& text = {});
    std::string addInstance(ObjectRef object, const std::string& owner);
    void release(const std::string& path);
    void releaseOwner(const std::string& owner);
    ObjectPaths paths(const std::string& owner);
    bool idle() const noexcept { return instances_.empty() && inFlight_.empty(); }

    const ClassTable& classes_;
    HostOptions options_;
    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
    WorkerPool pool_;
    std::map<std::string, Instance> instances_;
    std::map<uint64_t, InFlight> inFlight_;
    uint64_t nextObject_ = 1;
    uint64_t nextCall_ = 1;
    bool leaving_ = false;
};

Host::~Host()
{
    stopWakeFd.store(-1);
    for (auto& [path, instance] : instances_)
        for (PendingCall& call : instance.queue)
            sd_bus_message_unref(call.message);
    for (auto& [id, call] : inFlight_)
        sd_bus_message_unref(call.message);
    if (bus_) {
        sd_bus_flush(bus_);
        sd_bus_flush_close_unref(bus_);
    }
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

HRESULT Host::connect()
{
    BusChoice choice = options_.bus;
    std::string address = options_.address;
    if (choice == BusChoice::Auto) {
        // Started by the bus daemon: answer on the bus that started us, whatever the session is.
        const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
        if (starter && *starter) {
            choice = BusChoice::Address;
            address = starter;
        } else {
            choice = BusChoice::Session;
        }
    }
    int r = 0;
    switch (choice) {
    case BusChoice::System: r = sd_bus_open_system(&bus_); break;
    case BusChoice::Session: r = sd_bus_open_user(&bus_); break;
    default:
        r = sd_bus_new(&bus_);
        if (r >= 0)
            r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0)
            r = sd_bus_start(bus_);
    }
    if (r < 0)
        return HRESULT_FROM_WIN32(win32FromErrno(-r));
    if (sd_bus_add_object(bus_, nullptr, activatorPath, onActivator, this) < 0
        || sd_bus_add_fallback(bus_, nullptr, objectPrefix, onObject, this) < 0
        || sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameOwnerChanged", onNameOwnerChanged, this) < 0)
        return E_FAIL;
    // The name last: a client that sees it may call at once.
    r = sd_bus_request_name(bus_, busName, 0);
    if (r == -EEXIST || r == -EALREADY)
        return CO_E_SERVER_EXEC_FAILURE;
    if (r < 0)
        return HRESULT_FROM_WIN32(win32FromErrno(-r));
    return S_OK;
}

HRESULT Host::run()
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return HRESULT_FROM_WIN32(win32FromErrno(errno));
    completions_->wakeFd = wakeFd_;
    stopWakeFd.store(wakeFd_);
    if (HRESULT hr = connect(); FAILED(hr))
        return hr;
    if (options_.onReady)
        options_.onReady();

    std::optional<Clock::time_point> idleSince = Clock::now();
    Clock::time_point leaveAt{};
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0)
            return r == -ECONNRESET || r == -ENOTCONN ? S_OK : HRESULT_FROM_WIN32(win32FromErrno(-r));
        drainCompletions();
        if (stopRequested.load())
            return S_OK;

        const Clock::time_point now = Clock::now();
        if (!idle())
            idleSince.reset();
        else if (!idleSince)
            idleSince = now;
        if (!leaving_ && options_.exitWhenIdle && idleSince
            && now - *idleSince >= std::chrono::milliseconds(options_.idleTimeoutMs)) {
            // Give the name up first, so the next client starts a new server; the pause lets the
            // calls already on their way get their answers.
            leaving_ = true;
            sd_bus_release_name(bus_, busName);
            leaveAt = now + std::chrono::milliseconds(options_.idlePauseMs);
        }
        if (leaving_ && now >= leaveAt && inFlight_.empty())
            return S_OK;

        Clock::time_point deadline = Clock::time_point::max();
        if (leaving_)
            deadline = leaveAt;
        else if (options_.exitWhenIdle && idleSince)
            deadline = *idleSince + std::chrono::milliseconds(options_.idleTimeoutMs);
        int timeoutMs = -1;
        if (deadline != Clock::time_point::max())
            timeoutMs = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        uint64_t busTimeout = 0;
        if (sd_bus_get_timeout(bus_, &busTimeout) > 0 && busTimeout != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t nowUs = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
            const int busMs = busTimeout <= nowUs ? 0 : int(std::min<uint64_t>((busTimeout - nowUs + 999) / 1000, 60000));
            timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return HRESULT_FROM_WIN32(win32FromErrno(errno));
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
        }
    }
}

int Host::onActivator(sd_bus_message* m, void* self, sd_bus_error*)
{
    return static_cast<Host*>(self)->handleActivator(m);
}

int Host::onObject(sd_bus_message* m, void* self, sd_bus_error*)
{
    return static_cast<Host*>(self)->handleObject(m);
}

int Host::onNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && name && name[0] == ':' && newOwner
        && !*newOwner)
        static_cast<Host*>(self)->releaseOwner(name);
    return 0;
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
        known = it != instances_.end();
        return known ? it->second.object : nullptr;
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
    if (sd_bus_message_get_type(m, nullptr) < 0 || !sd_bus_message_is_method_call(m, nullptr, nullptr))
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
    if (!sd_bus_message_has_signature(m, signature.c_str()))
        return replyError(m, DISP_E_BADPARAMCOUNT,
                          toWide(std::string("Signature of ") + member->name + " is \"" + signature + "\""));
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

unsigned envMilliseconds(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == 0 && value <= 3600000 ? unsigned(value) : fallback;
}

} // namespace

HostOptions HostOptions::fromEnvironment()
{
    HostOptions options;
    options.idleTimeoutMs = envMilliseconds("RAVENQUILL_COM_IDLE_MS", options.idleTimeoutMs);
    options.idlePauseMs = envMilliseconds("RAVENQUILL_COM_IDLE_PAUSE_MS", options.idlePauseMs);
    return options;
}

HRESULT runLocalServer(const ClassTable& classes, const HostOptions& options)
{
    try {
        Host host(classes, options);
        return host.run();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void requestHostStop() noexcept
{
    stopRequested.store(true);
    wake(stopWakeFd.load());
}
