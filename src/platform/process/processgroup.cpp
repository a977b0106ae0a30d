#include "platform/process/processobject.h"

#include "platform/process/pidfd.h"
#include "platform/process/procscan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto groupEmptyWait = std::chrono::seconds(5);

// While a group is being ended we are the child subreaper: members orphaned by the kill (the
// grandchildren whose parent was the child) become ours, so we reap them instead of leaving them
// to whoever the machine's reaper is. Several threads may end groups at once, and a caller may
// keep the switch on longer (AdoptOrphanedProcesses): it is on while any of them wants it.
std::mutex& subreaperLock()
{
    static std::mutex mutex;
    return mutex;
}
int subreaperUsers = 0;

void enterSubreaper()
{
    std::lock_guard guard(subreaperLock());
    if (subreaperUsers++ == 0)
        prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void leaveSubreaper()
{
    std::lock_guard guard(subreaperLock());
    if (--subreaperUsers == 0)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
}

class SubreaperScope {
public:
    SubreaperScope() { enterSubreaper(); }
    ~SubreaperScope() { leaveSubreaper(); }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// Reaps the members of the group that have become our children, except the child itself (waitid
// on the group cannot pass over it, so each member is asked for by pid).
void reapAdoptedMembers(pid_t group, pid_t leader)
{
    for (pid_t member : processGroupMembers(group))
        if (member != leader)
            waitpid(member, nullptr, WNOHANG);
}

bool othersInGroup(pid_t group, pid_t leader)
{
    for (pid_t member : processGroupMembers(group))
        if (member != leader)
            return true;
    return false;
}

// Signals every living member of the session but its leader, each pinned first so that a pid freed
// meanwhile is never signalled. True when some member is left to wait for: one still running, or one
// that has ended and is ours to reap.
bool killSessionMembers(pid_t session)
{
    const pid_t self = getpid();
    bool left = false;
    for (const SessionMember& member : processSessionMembers(session)) {
        if (member.pid == session)
            continue;
        if (member.zombie) {
            // A zombie of another parent goes when that parent reaps it or goes itself.
            if (member.parent == self && waitpid(member.pid, nullptr, WNOHANG) == 0)
                left = true;
            continue;
        }
        left = true;
        const int pidfd = openPidfd(member.pid);
        if (pidfd < 0)
            continue;
        if (sessionOf(member.pid) == session)
            signalPidfd(pidfd, SIGKILL);
        close(pidfd);
    }
    return left;
}

// Takes the leader's exit status and reaps it last, so that its id, which names the session and the
// group, stays ours until nothing of them is left.
void reapLeader(ProcessObject& process)
{
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd), &info, WEXITED | WNOWAIT) != 0
           && errno == EINTR) {
    }
    collectExitStatus(process);
    std::lock_guard guard(process.lock);
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.pidfd), &info, WEXITED | WNOHANG);
    process.reaped = true;
}

} // namespace

AdoptOrphanedProcesses::AdoptOrphanedProcesses() { enterSubreaper(); }

AdoptOrphanedProcesses::~AdoptOrphanedProcesses() { leaveSubreaper(); }

BOOL terminateProcessSession(HPROCESS process, UINT exitCode)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return FALSE;
    }
    {
        std::lock_guard guard(process->lock);
        if (process->reaped)
            return TRUE;
        if (!process->ended) {
            process->terminateAsked = true;
            process->terminateCode = exitCode;
        }
    }
    // There is no signal for a whole session: each member is signalled, the leader first so that it
    // starts nothing more, and the scan repeats until no member is left (one forked meanwhile is
    // found by the next round).
    const pid_t session = process->pid;
    SubreaperScope subreaper;
    if (signalPidfd(process->pidfd, SIGKILL) != 0 && errno != ESRCH) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    const auto deadline = std::chrono::steady_clock::now() + groupEmptyWait;
    auto pause = std::chrono::microseconds(200);
    while (killSessionMembers(session)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            setLastError(winerr::Timeout);
            return FALSE;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    reapLeader(*process);
    return TRUE;
}

BOOL terminateProcessGroup(HPROCESS process, UINT exitCode)
{
    if (!process) {
        setLastError(winerr::InvalidHandle);
        return FALSE;
    }
    std::unique_lock guard(process->lock);
    // Once the child is reaped its id may name someone else's group: nothing of ours is left to end.
    if (process->reaped)
        return TRUE;
    if (!process->ended) {
        process->terminateAsked = true;
        process->terminateCode = exitCode;
    }
    guard.unlock();
    // The child leads the group, and our handle keeps it unreaped (a zombie at worst), so its id
    // still names this group.
    const pid_t group = process->pid;
    SubreaperScope subreaper;
    if (kill(-group, SIGKILL) != 0 && errno != ESRCH) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    const auto deadline = std::chrono::steady_clock::now() + groupEmptyWait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        reapAdoptedMembers(group, group);
        if (!othersInGroup(group, group))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            setLastError(winerr::Timeout);
            return FALSE;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    // Last the child itself, so that no trace of the group is left.
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->pidfd), &info, WEXITED | WNOWAIT) != 0
           && errno == EINTR) {
    }
    collectExitStatus(*process);
    guard.lock();
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->pidfd), &info, WEXITED | WNOHANG);
    process->reaped = true;
    return TRUE;
}
