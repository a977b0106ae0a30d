/*
 * Starts child processes and backs the process-handle calls. createProcess uses posix_spawn
 * through SpawnSetup, or forkAndExec when a parent-death signal, handed descriptors, a session of
 * its own or another account is asked for. It then opens a pidfd and wraps pid and pidfd in a heap
 * ProcessObject. collectExitStatus peeks at the child's end through the pidfd without reaping it,
 * so waitForProcess, GetExitCodeProcess and TerminateProcess can ask again and again. Among the
 * handle calls only CloseProcessHandle reaps, closes the pidfd and deletes the object; the handle
 * is gone afterwards.
 */
#include "platform/process/process.h"

#include "platform/process/processobject.h"

#include "base/text.h"
#include "platform/process/cmdline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include "platform/process/pidfd.h"
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

// WNOWAIT leaves the child a zombie, so its pid cannot be reused while the handle lives. Once
// ended is set, later calls return at once with the cached code.
bool collectExitStatus(ProcessObject& process)
{
    std::lock_guard guard(process.lock);
    if (process.ended)
        return true;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd), &info, WEXITED | WNOHANG | WNOWAIT)
        != 0)
        return false;
    // With WNOHANG, a zero si_pid means the child is still running.
    if (info.si_pid == 0)
        return false;
    process.ended = true;
    // A normal exit gives its status. A signal gives 128 plus its number, so SIGTERM (15) gives
    // 143. A SIGKILL after TerminateProcess gives the code that was asked for.
    if (info.si_code == CLD_EXITED)
        process.exitCode = static_cast<DWORD>(info.si_status);
    else if (process.terminateAsked && info.si_status == SIGKILL)
        process.exitCode = process.terminateCode;
    else
        process.exitCode = 128u + static_cast<DWORD>(info.si_status);
    return true;
}

namespace {

void setErrno(int error) { setLastError(win32FromErrno(error)); }

// Owns one spawn's file-action and attribute lists, which are freed in the destructor. Copying is
// refused because these structures cannot be duplicated.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(const ProcessStart& start)
    {
        int error = 0;
        if (!start.directory.empty())
            error = posix_spawn_file_actions_addchdir_np(&actions_, start.directory.c_str());
        if (!error && start.detached)
            error = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        // Windows children inherit no handles unless asked; nothing of ours leaks past 0-2 here.
        if (!error)
            error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        // A child of its own process group: terminal signals meant for us do not reach it, and it
        // may be ended as a group. Signal mask and handlers start clean whatever ours are.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // SIGKILL and SIGSTOP are dropped from the reset set because their handling cannot be
        // changed.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        if (!error)
            error = posix_spawnattr_setpgroup(&attributes_, 0);
        if (!error)
            error = posix_spawnattr_setsigmask(&attributes_, &none);
        if (!error)
            error = posix_spawnattr_setsigdefault(&attributes_, &all);
        if (!error)
            error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK
                                                               | POSIX_SPAWN_SETSIGDEF);
        return error;
    }

    int spawn(pid_t& pid, const std::string& program, char* const* argv)
    {
        // A name without "/" is searched for along PATH; a name with "/" is used as given.
        if (program.find('/') == std::string::npos)
            return posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv, environ);
        return posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv, environ);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The child's environment: ours, changed as the account says. Built before the fork, where the child
// may not allocate.
class ChildEnvironment {
public:
    // Copies our environment, minus every name that is unset or set by the account, then appends
    // the set entries. A set entry therefore replaces a variable rather than duplicating it.
    // Without an account, get() returns environ itself.
    explicit ChildEnvironment(const std::optional<ProcessAccount>& account)
    {
        if (!account)
            return;
        // An entry without "=" is taken whole as its name.
        auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
        auto listed = [&](std::string_view name) {
            for (const std::string& removed : account->unsetEnvironment)
                if (name == removed)
                    return true;
            for (const std::string& entry : account->setEnvironment)
                if (name == nameOf(entry))
                    return true;
            return false;
        };
        for (char** entry = environ; entry && *entry; ++entry)
            if (!listed(nameOf(*entry)))
                entries_.emplace_back(*entry);
        entries_.insert(entries_.end(), account->setEnvironment.begin(), account->setEnvironment.end());
        // The pointers are taken only once entries_ is complete, so no later growth moves the
        // strings under them.
        for (std::string& entry : entries_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }

    char* const* get() const { return pointers_.empty() ? environ : pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Targets 0 to 2 are refused, as are two entries with the same target, since the second would
// overwrite the first in the child.
bool descriptorsValid(const std::vector<HandedDescriptor>& descriptors)
{
    for (size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].target < 3 || descriptors[i].source < 0)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (descriptors[j].target == descriptors[i].target)
                return false;
    }
    return true;
}

} // namespace

BOOL createProcess(const std::vector<std::string>& argv, const ProcessStart& start, PROCESS_INFORMATION* info)
{
    if (argv.empty() || !info) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    // argv[0] stays the first argument even when start.program names another file to run.
    const std::string& program = start.program.empty() ? argv[0] : start.program;
    if (program.empty()) {
        setLastError(winerr::FileNotFound);
        return FALSE;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    if (!descriptorsValid(start.descriptors)) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    int error = 0;
    pid_t pid = 0;
    // posix_spawn offers none of these four, so any one of them sends the start through fork and
    // exec.
    if (start.parentDeathSignal != 0 || !start.descriptors.empty() || start.ownSession || start.account) {
        const ChildEnvironment environment(start.account);
        error = forkAndExec(program, args.data(), environment.get(), start, pid);
    } else {
        SpawnSetup setup;
        error = setup.prepare(start);
        if (!error)
            error = setup.spawn(pid, program, args.data());
    }
    if (error) {
        setErrno(error);
        return FALSE;
    }
    // The child cannot be reaped by anyone but us, so its pid stays valid until the pidfd is open.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int openError = errno;
        // errno is saved first because kill and waitpid may change it. The child is killed and
        // reaped so that no process runs without a handle.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        setErrno(openError);
        return FALSE;
    }
    // Owned by the caller through info->hProcess until CloseProcessHandle deletes it.
    auto* process = new ProcessObject;
    process->pid = pid;
    process->pidfd = pidfd;
    info->hProcess = process;
    info->dwProcessId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL CreateProcessW(const WCHAR* applicationName, const WCHAR* commandLine, DWORD creationFlags,
                    const WCHAR* currentDirectory, PROCESS_INFORMATION* info)
{
    std::vector<std::u16string> wideArgs;
    // A command line of blanks alone counts as none; applicationName then becomes the only
    // argument.
    const bool hasLine = commandLine && std::u16string_view(commandLine).find_first_not_of(u" \t") != std::u16string_view::npos;
    if (hasLine)
        wideArgs = commandLineToArgv(commandLine);
    else if (applicationName)
        wideArgs.push_back(applicationName);
    if (wideArgs.empty()) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    std::vector<std::string> argv;
    for (const std::u16string& arg : wideArgs)
        argv.push_back(toNarrow(arg));
    ProcessStart start;
    // The program comes from applicationName, while the arguments come from the command line.
    if (applicationName)
        start.program = toNarrow(applicationName);
    if (currentDirectory)
        start.directory = toNarrow(currentDirectory);
    // DETACHED_PROCESS is the only creation flag read here.
    start.detached = (creationFlags & DETACHED_PROCESS) != 0;
    return createProcess(argv, start, info);
}

DWORD waitForProcess(HPROCESS process, DWORD milliseconds)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so wakeups on EINTR or early poll returns do not stretch the
    // wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (collectExitStatus(*process))
            return WAIT_OBJECT_0;
        int timeout = -1;
        if (milliseconds != INFINITE) {
            // Rounding up keeps 0.4 ms left from counting as 0, which would end the wait early as
            // a timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return WAIT_TIMEOUT;
            // poll takes an int, so a longer remaining time is clamped to INT_MAX and the loop
            // polls again.
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        // The pidfd becomes readable when the child ends; the loop then reads the status through
        // collectExitStatus.
        pollfd ready{process->pidfd, POLLIN, 0};
        if (poll(&ready, 1, timeout) < 0 && errno != EINTR) {
            setErrno(errno);
            return WAIT_FAILED;
        }
    }
}

BOOL GetExitCodeProcess(HPROCESS process, DWORD* exitCode)
{
    if (!process || !exitCode) {
        // A null handle gives InvalidHandle; a null result pointer gives InvalidParameter.
        setLastError(process ? winerr::InvalidParameter : winerr::InvalidHandle);
        return FALSE;
    }
    // The status is refreshed first, so an ended child reports its code without an earlier wait.
    collectExitStatus(*process);
    std::lock_guard guard(process->lock);
    *exitCode = process->exitCode;
    return TRUE;
}

BOOL TerminateProcess(HPROCESS process, UINT exitCode)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return FALSE;
    }
    // A child that has already ended cannot be terminated; the call fails with AccessDenied.
    if (collectExitStatus(*process)) {
        setLastError(winerr::AccessDenied);
        return FALSE;
    }
    std::lock_guard guard(process->lock);
    // Set under the lock before the signal, so that collectExitStatus maps the SIGKILL death to
    // terminateCode.
    process->terminateAsked = true;
    process->terminateCode = exitCode;
    // Signalling through the pidfd reaches this child even if its pid number has since been given
    // to another process.
    if (signalPidfd(process->pidfd, SIGKILL) != 0) {
        setErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetProcessId(HPROCESS process)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return 0;
    }
    return static_cast<DWORD>(process->pid);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL CloseProcessHandle(HPROCESS process)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return FALSE;
    }
    // Reaped at once when it has ended; else nobody will wait for it now, so a thread of its own
    // collects it when it ends.
    const int pidfd = process->pidfd;
    if (collectExitStatus(*process)) {
        siginfo_t info{};
        if (!process->reaped)
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
        close(pidfd);
    } else {
        try {
            std::thread([pidfd] {
                siginfo_t info{};
                // Blocks until the child ends, retrying after interruptions, then reaps it and
                // closes the pidfd.
                while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0
                       && errno == EINTR) {
                }
                close(pidfd);
            }).detach();
        } catch (const std::system_error&) {
            close(pidfd); // No thread to spare: the child stays a zombie until we exit.
        }
    }
    // The handle must not be used after this point.
    delete process;
    return TRUE;
}
