// Processes: start (from an argv vector or a Windows command line), wait with a time-out, exit
// codes, termination, and the program's own path. A process handle holds a pidfd, so a handle never
// names a recycled pid.
#pragma once

#include "platform/wintypes.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// An open process of ours. Owned by whoever holds the handle; CloseProcessHandle releases it.
struct ProcessObject;
using HPROCESS = ProcessObject*;

// Creation flags accepted by CreateProcessW (others are ignored, as their Windows meaning - console
// windows, priority classes - has no counterpart here).
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;

// GetExitCodeProcess of a process that has not ended.
constexpr DWORD STILL_ACTIVE = 259;

struct PROCESS_INFORMATION {
    HPROCESS hProcess = nullptr;
    DWORD dwProcessId = 0;
};

// One of our descriptors handed to a child under the number it expects there (a pipe end as the
// child's descriptor 3, say). `source` may carry FD_CLOEXEC, as every descriptor of ours should.
struct HandedDescriptor {
    int source = -1;
    int target = -1; // above 2
};

// The account a child runs as instead of ours, and the changes its environment needs for it (a home,
// a user name, folders of its own in place of ours). Only a process that may change its ids (root)
// can start a child as another account.
struct ProcessAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;                 // the supplementary groups, the primary one included
    std::vector<std::string> setEnvironment;   // "NAME=value": replaces our value of NAME
    std::vector<std::string> unsetEnvironment; // names of ours the child does not get
};

struct ProcessStart {
    // The file to run (UTF-8) when it is not argv[0].
    std::string program;
    // Working folder of the child (UTF-8); empty keeps ours.
    std::string directory;
    // No console of its own: the child's standard input is /dev/null. Its output still goes where
    // ours goes.
    bool detached = false;
    // The signal the child gets when this process ends, however it ends (0: none), for helpers that
    // must not outlive us. A child started after we already died gets it at once.
    int parentDeathSignal = 0;
    // Descriptors the child gets beside 0-2; every other one stays closed in the child.
    std::vector<HandedDescriptor> descriptors;
    // The child leads a session of its own (and so a process group of its own). The helpers it starts
    // stay in that session whatever process groups they make, so terminateProcessSession finds
    // everything the child left behind.
    bool ownSession = false;
    // Runs the child as this account: it takes the groups, then the group id, then the user id (real,
    // effective and saved alike, so it cannot take ours back) before its program starts. A step that
    // fails fails the start with ERROR_ACCESS_DENIED; nothing runs.
    std::optional<ProcessAccount> account;
};

// The account of the caller this thread acts for (base/caller.h), as a child started for it runs: its
// ids and groups; HOME, USER and LOGNAME from its account; RAVENQUILL_ROOT its root folder; the
// folders and the bus of our own session (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) not passed on, but XDG_RUNTIME_DIR set to
// /run/user/<uid> when that folder exists and belongs to the caller. The rest of our environment is
// kept. Nothing when the thread acts for no other account than the process's own.
std::optional<ProcessAccount> callerProcessAccount();

// Starts argv[0] with the arguments argv[1..]. A program name without "/" is searched in PATH. The
// child gets its own process group, our environment (changed as `start.account` says), default signal
// handling and no descriptors of ours beyond 0-2 but those of `start.descriptors` (handles are never
// inherited). A target below 3
// or given twice fails with ERROR_INVALID_PARAMETER. FALSE with the thread's last error set on failure
// (ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED for one that is not executable).
BOOL createProcess(const std::vector<std::string>& argv, const ProcessStart& start, PROCESS_INFORMATION* info);

// The Windows shape: the program is `applicationName` when given, else the first argument of the
// command line; the command line is split by the CommandLineToArgvW rules (cmdline.h).
BOOL CreateProcessW(const WCHAR* applicationName, const WCHAR* commandLine, DWORD creationFlags,
                    const WCHAR* currentDirectory, PROCESS_INFORMATION* info);

// Waits until the process ends or `milliseconds` pass (INFINITE: no limit). WAIT_OBJECT_0,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD waitForProcess(HPROCESS process, DWORD milliseconds);

// The exit status (0-255) of an ended process, STILL_ACTIVE while it runs. A process ended by
// TerminateProcess reports the code given there; one ended by another signal, 128 + the signal.
BOOL GetExitCodeProcess(HPROCESS process, DWORD* exitCode);

// Ends the process at once (SIGKILL). Its exit code becomes `exitCode`. Terminating a process that
// has already ended fails with ERROR_ACCESS_DENIED, as on Windows.
BOOL TerminateProcess(HPROCESS process, UINT exitCode);

// Ends the child's whole process group with SIGKILL: the child and everything it started that
// stayed in its group, also when the child itself has already ended. Returns once the group is
// empty and the members that became ours are reaped (up to 5 s for members that other parents
// reap), so nothing of the group is left to count or to run on. The child's exit code becomes
// `exitCode` unless it had ended before. FALSE with the last error set when the group could not
// be signalled or did not empty in time (ERROR_TIMEOUT).
BOOL terminateProcessGroup(HPROCESS process, UINT exitCode);

// While one lives, the processes that children of this process leave behind (a helper whose parent
// ended first) become this process's children instead of the machine's reaper's, so that ending a
// group reaps them at once: a reaper that is slow to reap (a container's first process) would
// otherwise hold terminateProcessGroup up for seconds. Several may live at once, on any thread.
class AdoptOrphanedProcesses {
public:
    AdoptOrphanedProcesses();
    ~AdoptOrphanedProcesses();
    AdoptOrphanedProcesses(const AdoptOrphanedProcesses&) = delete;
    AdoptOrphanedProcesses& operator=(const AdoptOrphanedProcesses&) = delete;
};

// Ends every process of the session the child leads (started with ProcessStart::ownSession): the
// child and whatever it started, in any process group, also when the child itself has already
// ended. Returns once none is left and the members that became ours are reaped (up to 5 s), as
// terminateProcessGroup does; the same exit code and errors.
BOOL terminateProcessSession(HPROCESS process, UINT exitCode);

DWORD GetProcessId(HPROCESS process);
DWORD GetCurrentProcessId();

// Releases the handle. An ended child stays a zombie while its handle is open, as a Windows
// process object stays while a handle holds it: so its pid, and the id of its process group, are
// never reused under us. A child still running is reaped in the background when it ends, so a
// detached child never stays a zombie.
BOOL CloseProcessHandle(HPROCESS process);

struct ProcessHandleCloser {
    void operator()(ProcessObject* process) const noexcept { CloseProcessHandle(process); }
};
using ProcessHandle = std::unique_ptr<ProcessObject, ProcessHandleCloser>;

// The path of this program (/proc/self/exe), never cut at 260 characters.
std::u16string moduleFileName();

// GetModuleFileNameW for the program itself (`module` must be null): copies the path and a NUL and
// returns its length. A buffer too small receives what fits, NUL-terminated, and the call returns
// `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(void* module, WCHAR* buffer, DWORD size);
