#include "platform/com/hostcore.h"

#include "base/diag.h"
#include "base/text.h"
#include "base/winerror.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>

namespace comhost {

namespace {

// The stop request reaches the bus thread through its wake-up descriptor; a signal handler may send
// it, so it is two atomics and a write().
std::atomic<bool> stopRequested{false};
std::atomic<int> stopWakeFd{-1};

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

Host::~Host()
{
    stopWakeFd.store(-1);
    {
        // Workers still running a call (after a stop) post into the void, never into a descriptor
        // number that the process may have reused.
        std::lock_guard lock(completions_->mutex);
        completions_->wakeFd = -1;
    }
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
    if (r < 0) {
        // No bus to serve on is what COM reports when it cannot reach the server: say which bus.
        const char* which = choice == BusChoice::System ? "system bus"
                            : choice == BusChoice::Session ? "session bus (DBUS_SESSION_BUS_ADDRESS, or the user bus)"
                                                           : "bus at ";
        outputDebugString(formatString("Cannot connect to the D-Bus %s%s: %s", which,
                                       choice == BusChoice::Address ? address.c_str() : "", std::strerror(-r)));
        return HRESULT_FROM_WIN32(winerr::RpcServerUnavailable);
    }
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

    // Idle from the start: a server that nobody calls ends like one whose last object went.
    bool idleBefore = true;
    Clock::time_point idleSince = Clock::now();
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
        const bool idleNow = idle();
        if (idleNow && !idleBefore)
            idleSince = now;
        idleBefore = idleNow;
        if (!leaving_ && options_.exitWhenIdle && idleNow
            && now - idleSince >= std::chrono::milliseconds(options_.idleTimeoutMs)) {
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
        else if (options_.exitWhenIdle && idleNow)
            deadline = idleSince + std::chrono::milliseconds(options_.idleTimeoutMs);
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
        if (fds[1].revents & POLLIN)
            drainEventFd(wakeFd_);
    }
}

// sd-bus calls these from C: no exception may pass through its frames.
int Host::onActivator(sd_bus_message* m, void* self, sd_bus_error*)
{
    try {
        return static_cast<Host*>(self)->handleActivator(m);
    } catch (...) {
        return -ENOMEM;
    }
}

int Host::onObject(sd_bus_message* m, void* self, sd_bus_error*)
{
    try {
        return static_cast<Host*>(self)->handleObject(m);
    } catch (...) {
        return -ENOMEM;
    }
}

int Host::onNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    try {
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && name && name[0] == ':' && newOwner
            && !*newOwner) {
            Host* host = static_cast<Host*>(self);
            host->releaseOwner(name);
            host->senders_.erase(name);
        }
    } catch (...) {
        return -ENOMEM;
    }
    return 0;
}

} // namespace comhost

HostOptions HostOptions::fromEnvironment()
{
    HostOptions options;
    options.idleTimeoutMs = comhost::envMilliseconds("RAVENQUILL_COM_IDLE_MS", options.idleTimeoutMs);
    options.idlePauseMs = comhost::envMilliseconds("RAVENQUILL_COM_IDLE_PAUSE_MS", options.idlePauseMs);
    return options;
}

HRESULT runLocalServer(const ClassTable& classes, const HostOptions& options)
{
    try {
        comhost::Host host(classes, options);
        return host.run();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

void requestHostStop() noexcept
{
    comhost::stopRequested.store(true);
    comhost::wake(comhost::stopWakeFd.load());
}
