// The local server's inside, shared by its two halves: dbushost.cpp (the bus connection and the
// loop of the bus thread) and hostcalls.cpp (objects, calls and replies). Only the bus thread
// touches the bus, the instances and the calls in flight; workers see a call's work and post its
// outcome through Completions.
#pragma once

#include "base/caller.h"
#include "platform/com/busvalues.h"
#include "platform/com/dbushost.h"
#include "platform/com/workerpool.h"
#include "platform/sync/eventfd.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace comhost {

inline constexpr char busName[] = "org.ravenquill.Ravenhost";
inline constexpr char activatorPath[] = "/org/ravenquill/Ravenhost";
inline constexpr char objectPrefix[] = "/org/ravenquill/Ravenhost/obj";
inline constexpr char activatorInterface[] = "org.ravenquill.Ravenhost.Activator";
inline constexpr char objectInterface[] = "org.ravenquill.Ravenhost.Object";
inline constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char introspectableInterface[] = "org.freedesktop.DBus.Introspectable";
inline constexpr char errorName[] = "org.ravenquill.Ravenhost.Error";

inline void wake(int fd) noexcept { signalEventFd(fd); }

using Clock = std::chrono::steady_clock;

enum class ReplyKind { Method, PropertyGet, PropertySet, PropertyGetAll };

struct Outcome {
    HRESULT hr = S_OK;
    ErrorInfo error;
    Variant value;
    std::vector<std::pair<std::string, Variant>> properties;
};

// Who sent a message: the connection's unique name and the uid the bus authenticated it as.
struct Sender {
    std::string name;
    uid_t uid = uid_t(-1);
    std::shared_ptr<const CallerIdentity> caller; // looked up when calls run with their caller's rights
};

// A call waiting for its object. The message stays on the bus thread; the worker sees only the
// work and its result.
struct PendingCall {
    sd_bus_message* message;
    ReplyKind kind;
    const MemberDesc* member;
    std::function<Outcome(DispatchObject&)> work;
    Sender sender; // the call runs with sender.caller's rights; the process's own when null
};

struct Instance {
    std::string path;
    ObjectRef object;
    std::string owner; // the client's unique name; empty for a detached object
    uid_t ownerUid = uid_t(-1); // the account that made it: only it (and root) may call it
    std::string interfaceName;
    bool busy = false;
    std::deque<PendingCall> queue;
};

struct InFlight {
    sd_bus_message* message;
    ReplyKind kind;
    const MemberDesc* member;
    std::string path;
    Sender sender;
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
    int handleProperties(sd_bus_message* m, Instance& instance, const Sender& sender);
    int handleMethod(sd_bus_message* m, Instance& instance, const Sender& sender, const char* name);
    void enqueue(Instance& instance, PendingCall call);
    void startNext(Instance& instance);
    void drainCompletions();
    void reply(const InFlight& call, const Outcome& outcome);
    int replyError(sd_bus_message* m, HRESULT hr, const std::u16string& text = {});
    // The sender of `m`, from the cache or the bus; null when the bus cannot say who it is.
    const Sender* senderOf(sd_bus_message* m);
    static bool mayUse(const Sender& sender, const Instance& instance) noexcept;
    std::string addInstance(ObjectRef object, const std::string& owner, uid_t ownerUid);
    void release(const std::string& path);
    void releaseOwner(const std::string& owner);
    ObjectPaths paths(const Sender& sender);
    bool idle() const noexcept { return instances_.empty() && inFlight_.empty(); }

    const ClassTable& classes_;
    HostOptions options_;
    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
    WorkerPool pool_;
    std::map<std::string, Instance> instances_;
    std::map<uint64_t, InFlight> inFlight_;
    std::map<std::string, Sender> senders_; // by unique name, until the connection leaves the bus
    uint64_t nextCall_ = 1;
    bool leaving_ = false;
};

} // namespace comhost
