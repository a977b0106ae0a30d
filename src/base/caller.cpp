/*
 * Switches a thread's file-system identity (fsuid, fsgid and supplementary groups) to a caller's
 * account and back, and keeps in a thread-local pointer which caller the thread acts for.
 * lookUpCaller builds the identity from the password and group databases. ActAsCaller saves the
 * current ids and groups, switches, and restores them when it ends. ActAsProcess returns to the
 * effective ids and start-up groups inside a caller's scope. Scopes on one thread must end in
 * reverse order, since each restores what it saved.
 */
#include "base/caller.h"

#include "base/winerror.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Borrowed from the innermost successful ActAsCaller on this thread, so it is valid only while
// that scope lives.
thread_local const CallerIdentity* threadCaller = nullptr;

// The process's supplementary groups, read before main() runs, when no thread acts for anyone.
std::vector<gid_t> readThreadGroups()
{
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? size_t(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) != count)
        groups.clear();
    return groups;
}

const std::vector<gid_t> processGroups = readThreadGroups();

// glibc's setgroups() changes every thread of the process; the system call changes only this one.
bool setThreadGroups(const std::vector<gid_t>& groups) noexcept
{
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid() answers the previous id and cannot report failure; an invalid id (-1) changes nothing
// and answers the current one.
uid_t currentFsuid() noexcept { return uid_t(::setfsuid(uid_t(-1))); }
gid_t currentFsgid() noexcept { return gid_t(::setfsgid(gid_t(-1))); }

// Groups change first, and a refusal there returns before either id is touched; success is judged
// by reading both ids back.
bool switchTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) noexcept
{
    if (!setThreadGroups(groups))
        return false;
    ::setfsgid(gid);
    ::setfsuid(uid);
    return currentFsuid() == uid && currentFsgid() == gid;
}

} // namespace

std::shared_ptr<const CallerIdentity> lookUpCaller(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        setLastError(winerr::NoneMapped);
        return nullptr;
    }
    auto caller = std::make_shared<CallerIdentity>();
    caller->uid = found->pw_uid;
    caller->gid = found->pw_gid;
    caller->name = found->pw_name ? found->pw_name : "";
    caller->home = found->pw_dir ? found->pw_dir : "";
    while (caller->home.size() > 1 && caller->home.back() == '/')
        caller->home.pop_back();
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // getgrouplist answers -1 when the array is too small and puts the needed count in count: an
    // account in 70 groups makes the 64 slots grow to 70, and the next call succeeds.
    while (getgrouplist(caller->name.c_str(), caller->gid, groups.data(), &count) < 0) {
        // A count that did not grow, or one past 65536, ends the loop with no groups at all.
        if (count <= int(groups.size()) || count > 65536) {
            count = 0;
            break;
        }
        groups.resize(size_t(count));
    }
    groups.resize(size_t(count));
    if (groups.empty())
        groups.push_back(caller->gid);
    caller->groups = std::move(groups);
    return caller;
}

const CallerIdentity* currentCaller() noexcept { return threadCaller; }

uid_t accountUid() noexcept { return threadCaller ? threadCaller->uid : ::getuid(); }

bool actingForOtherAccount() noexcept { return threadCaller && threadCaller->uid != ::geteuid(); }

uid_t fileUid() noexcept { return currentFsuid(); }

gid_t fileGid() noexcept { return currentFsgid(); }

ActAsCaller::ActAsCaller(std::shared_ptr<const CallerIdentity> caller) : caller_(std::move(caller))
{
    if (!caller_)
        return;
    previous_ = threadCaller;
    // Only a uid other than the effective one is switched; otherwise the ids stay as they are and
    // only the thread's caller changes.
    if (caller_->uid != ::geteuid()) {
        savedFsuid_ = currentFsuid();
        savedFsgid_ = currentFsgid();
        savedGroups_ = readThreadGroups();
        switched_ = true;
        // On failure the saved ids and groups are put back, ok_ stays false and threadCaller is
        // left alone, so the destructor has nothing to undo.
        if (!switchTo(caller_->uid, caller_->gid, caller_->groups)) {
            // Without the privilege to switch nothing may run for this caller.
            switchTo(savedFsuid_, savedFsgid_, savedGroups_);
            switched_ = false;
            setLastError(winerr::AccessDenied);
            return;
        }
    }
    threadCaller = caller_.get();
    ok_ = true;
}

ActAsCaller::~ActAsCaller()
{
    if (!ok_)
        return;
    if (switched_)
        switchTo(savedFsuid_, savedFsgid_, savedGroups_);
    threadCaller = previous_;
}

ActAsProcess::ActAsProcess()
{
    previous_ = threadCaller;
    if (!previous_)
        return;
    threadCaller = nullptr;
    if (currentFsuid() != ::geteuid() || currentFsgid() != ::getegid()) {
        savedFsuid_ = currentFsuid();
        savedFsgid_ = currentFsgid();
        savedGroups_ = readThreadGroups();
        switched_ = true;
        switchTo(::geteuid(), ::getegid(), processGroups);
    }
}

ActAsProcess::~ActAsProcess()
{
    if (switched_)
        switchTo(savedFsuid_, savedFsgid_, savedGroups_);
    threadCaller = previous_;
}

void resetThreadToProcessIdentity() noexcept
{
    threadCaller = nullptr;
    if (currentFsuid() != ::geteuid() || currentFsgid() != ::getegid())
        switchTo(::geteuid(), ::getegid(), processGroups);
}
