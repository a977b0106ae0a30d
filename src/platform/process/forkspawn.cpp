#include "platform/process/processobject.h"

#include "base/caller.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The kernel sends the parent-death signal when the thread that forked the child ends, not the
// process. A server starts children from worker threads that come and go, so such children are
// forked from one thread that lives as long as the process.
class LauncherThread {
public:
    static LauncherThread& instance()
    {
        static LauncherThread* launcher = new LauncherThread; // never destroyed: it outlives every caller
        return *launcher;
    }

    int run(const std::function<int()>& task)
    {
        std::unique_lock guard(lock_);
        const unsigned long long ticket = ++posted_;
        int result = 0;
        tasks_.push_back([&task, &result] { result = task(); });
        wake_.notify_all();
        done_.wait(guard, [&] { return finished_ >= ticket; });
        return result;
    }

private:
    LauncherThread()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        // A thread starts with the file identity of the thread that made it, which may be acting for
        // a caller; every child forked here must start from the process's own.
        resetThreadToProcessIdentity();
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return !tasks_.empty(); });
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            guard.unlock();
            task();
            guard.lock();
            ++finished_;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> tasks_;
    unsigned long long posted_ = 0;
    unsigned long long finished_ = 0;
};

// The files to try for `program`, in execvp's order, made before the fork: the child may not
// allocate.
std::vector<std::string> candidates(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> files;
    for (;;) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        files.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
        if (colon == std::string_view::npos)
            break;
        folders.remove_prefix(colon + 1);
    }
    return files;
}

// Everything from here to the exec runs in the forked child, where only async-signal-safe calls are
// allowed. A failure reports errno through `report` and ends the child.
[[noreturn]] void failChild(int report)
{
    const int error = errno;
    [[maybe_unused]] ssize_t written = write(report, &error, sizeof error);
    _exit(127);
}

// Takes the account's groups, group id and user id, in this order (once the user id has changed, the
// others could no longer be changed), each checked. The raw system calls change this thread alone,
// which in the forked child is the whole process; glibc's wrappers would try to reach threads that
// exist only in the parent.
[[noreturn]] void failAccount(int report)
{
    errno = EACCES;
    failChild(report);
}

void becomeAccount(const ProcessAccount& account, int report)
{
    if (syscall(SYS_setgroups, account.groups.size(), account.groups.empty() ? nullptr : account.groups.data()) != 0)
        failAccount(report);
    if (syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0)
        failAccount(report);
    if (syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
        failAccount(report);
    uid_t real = 0, effective = 0, saved = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    if (getresuid(&real, &effective, &saved) != 0 || real != account.uid || effective != account.uid
        || saved != account.uid || getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0
        || realGroup != account.gid || effectiveGroup != account.gid || savedGroup != account.gid)
        failAccount(report);
}

[[noreturn]] void runChild(const std::vector<const char*>& files, char* const* argv, char* const* envp,
                           const ProcessStart& start, pid_t parent, int report)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if ((start.ownSession ? setsid() < 0 : setpgid(0, 0) != 0) || sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        failChild(report);
    // Before the parent-death signal: a change of ids clears it.
    if (start.account)
        becomeAccount(*start.account, report);
    if (start.parentDeathSignal != 0) {
        if (prctl(PR_SET_PDEATHSIG, start.parentDeathSignal) != 0)
            failChild(report);
        // The parent may have died before the signal was asked for; then nobody will send it.
        if (getppid() != parent) {
            kill(getpid(), start.parentDeathSignal);
            _exit(128 + start.parentDeathSignal);
        }
    }
    if (!start.directory.empty() && chdir(start.directory.c_str()) != 0)
        failChild(report);
    if (start.detached) {
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || dup2(input, 0) != 0)
            failChild(report);
    }
    // Park every source above the highest target first, so that placing one never overwrites
    // another (or the report pipe) that is still to be placed.
    int highest = 2;
    for (const HandedDescriptor& handed : start.descriptors)
        highest = std::max(highest, handed.target);
    report = fcntl(report, F_DUPFD_CLOEXEC, highest + 1);
    if (report < 0)
        _exit(127);
    int parked[64];
    const size_t count = start.descriptors.size();
    if (count > std::size(parked)) {
        errno = EMFILE;
        failChild(report);
    }
    for (size_t i = 0; i < count; ++i)
        if ((parked[i] = fcntl(start.descriptors[i].source, F_DUPFD_CLOEXEC, highest + 1)) < 0)
            failChild(report);
    for (size_t i = 0; i < count; ++i)
        if (dup2(parked[i], start.descriptors[i].target) < 0) // the copy loses FD_CLOEXEC
            failChild(report);
    // Close every other descriptor above 2; the report pipe closes at exec.
    for (int fd = 3; fd <= highest; ++fd) {
        bool handed = false;
        for (size_t i = 0; i < count; ++i)
            handed = handed || start.descriptors[i].target == fd;
        if (!handed)
            close(fd);
    }
    syscall(SYS_close_range, static_cast<unsigned>(highest + 1), static_cast<unsigned>(report - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    int error = ENOENT;
    for (const char* file : files) {
        execve(file, argv, envp);
        if (errno != ENOENT && errno != ENOTDIR)
            error = errno;
    }
    errno = error;
    failChild(report);
}

} // namespace

int forkAndExec(const std::string& program, char* const* argv, char* const* envp, const ProcessStart& start,
                pid_t& pid)
{
    const std::vector<std::string> files = candidates(program);
    std::vector<const char*> fileNames;
    for (const std::string& file : files)
        fileNames.push_back(file.c_str());
    auto launch = [&]() -> int {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return errno;
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0)
            runChild(fileNames, argv, envp, start, parent, report[1]);
        const int forkError = errno;
        close(report[1]);
        if (child < 0) {
            close(report[0]);
            return forkError;
        }
        // The report pipe closes unread at a successful exec; otherwise it carries the errno.
        int error = 0;
        ssize_t got;
        while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        close(report[0]);
        if (got == sizeof error) {
            waitpid(child, nullptr, 0);
            return error;
        }
        pid = child;
        return 0;
    };
    if (start.parentDeathSignal != 0)
        return LauncherThread::instance().run(launch);
    return launch();
}
