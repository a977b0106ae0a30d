// The local server on D-Bus: bus name "org.ravenquill.Ravenhost", the activator object
// "/org/ravenquill/Ravenhost" (interface "org.ravenquill.Ravenhost.Activator"), one object path
// per instance ("/org/ravenquill/Ravenhost/obj/<n>", interfaces "org.ravenquill.Ravenhost.<name
// of its interface table>" and "org.ravenquill.Ravenhost.Object" with Release), properties through
// org.freedesktop.DBus.Properties. Activator methods:
//   CreateObject(s clsidOrProgId) -> o      bound to the caller: released when it leaves the bus
//   CreateDetachedObject(s clsidOrProgId) -> o  lives until its Release (one-shot clients: busctl)
// Failures are D-Bus errors "org.ravenquill.Ravenhost.Error" with the message "0x%08x: <text>".
// Calls run on worker threads that grow on demand; calls on one object are serialised.
// An object's path ends in 128 random bits, and the object answers only connections of the account
// that made it (and root): anyone else gets E_ACCESSDENIED, for every member and for Release.
#pragma once

#include "platform/com/classtable.h"

#include <functional>
#include <string>

enum class BusChoice {
    Auto,   // DBUS_STARTER_ADDRESS when the bus daemon activated us, else the session bus
    Session,
    System,
    Address // HostOptions::address
};

struct HostOptions {
    BusChoice bus = BusChoice::Auto;
    std::string address;
    // The local server exits idleTimeoutMs after its last object is released (or after start-up
    // when no object is ever made), then pauses idlePauseMs before it returns.
    unsigned idleTimeoutMs = 5000;
    unsigned idlePauseMs = 1000;
    // false: no idle exit (the service runs until requestHostStop).
    bool exitWhenIdle = true;
    // Called on the bus thread once the name is owned (the service's sd_notify READY=1).
    std::function<void()> onReady;
    // Each call runs with its caller's rights (the system service serving other users): its
    // worker thread acts for the account the bus authenticated the caller as (base/caller.h), so
    // the call reads and writes what that account may and keeps its state under that account's
    // home. A caller the password database does not know is refused.
    bool actForCaller = false;

    // The defaults, with the idle times taken from RAVENQUILL_COM_IDLE_MS and
    // RAVENQUILL_COM_IDLE_PAUSE_MS when set (for tests of other parts only; decimal milliseconds).
    static HostOptions fromEnvironment();
};

// Runs the server on the calling thread until idle exit or requestHostStop. A stop does not wait
// for calls still running: their worker threads go on until the process ends, so what such calls
// wait on must outlive static destruction. S_OK, or an HRESULT
// for a bus that cannot be reached (HRESULT_FROM_WIN32 of the errno) or a name already owned
// (CO_E_SERVER_EXEC_FAILURE).
HRESULT runLocalServer(const ClassTable& classes, const HostOptions& options);

// Ends a running server (from any thread, and async-signal-safe: a SIGTERM handler may call it).
// The request stays for the process: a stop that comes during start-up is not lost, so a process
// runs the server once.
void requestHostStop() noexcept;
