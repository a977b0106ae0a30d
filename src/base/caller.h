// Whose rights a thread acts with. A server that serves other local users (the system service)
// runs each call with the caller's own rights, as a Windows service impersonates its client: the
// thread's file-system identity (fsuid, fsgid and supplementary groups, all per thread on Linux)
// becomes the caller's, so the kernel checks every file the call opens, creates or replaces against
// the caller and not against the server; and the caller's per-user state (its root folder, its
// hive, its certificate stores, its named objects) is the caller's own, under its home folder.
//
// Everything else about the process stays: its real and effective ids (so signals, process groups
// and the server's own sockets are unaffected), its other capabilities, its environment.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct CallerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group of the account
    std::vector<gid_t> groups;  // every group of the account (getgrouplist), the primary one included
    std::string name;           // the account name
    std::string home;           // the account's home folder from the password database, never from the environment
};

// The account of `uid` from the password and group databases. Null (with the thread's last error
// set to ERROR_NONE_MAPPED) when the uid has no entry: a caller nobody can name is refused.
std::shared_ptr<const CallerIdentity> lookUpCaller(uid_t uid);

// The caller this thread acts for; null when it acts as the process itself.
const CallerIdentity* currentCaller() noexcept;

// The account the thread's per-user state belongs to: the caller's when there is one, else the
// process's own (its real uid).
uid_t accountUid() noexcept;

// True when this thread acts for an account other than the process's own: its per-user state then
// lies under that account's home folder and not where the process's environment points.
bool actingForOtherAccount() noexcept;

// The ids the kernel checks this thread's file access against (its fsuid and fsgid).
uid_t fileUid() noexcept;
gid_t fileGid() noexcept;

// For as long as it lives, the thread acts with `caller`'s rights. A process that runs as the
// caller's own account needs no switch; any other needs the privilege to switch (root): without
// it ok() is false and nothing changed, and the call must be refused. Scopes nest; each restores
// what was before it.
class ActAsCaller {
public:
    explicit ActAsCaller(std::shared_ptr<const CallerIdentity> caller);
    ~ActAsCaller();
    ActAsCaller(const ActAsCaller&) = delete;
    ActAsCaller& operator=(const ActAsCaller&) = delete;

    bool ok() const noexcept { return ok_; }

private:
    std::shared_ptr<const CallerIdentity> caller_;
    const CallerIdentity* previous_ = nullptr;
    uid_t savedFsuid_ = 0;
    gid_t savedFsgid_ = 0;
    std::vector<gid_t> savedGroups_;
    bool switched_ = false;
    bool ok_ = false;
};

// Within a caller's scope, one step taken with the process's own rights and state again (the
// diagnostics channel, the machine's own files); the caller's come back when it goes. Outside a
// caller's scope it does nothing.
class ActAsProcess {
public:
    ActAsProcess();
    ~ActAsProcess();
    ActAsProcess(const ActAsProcess&) = delete;
    ActAsProcess& operator=(const ActAsProcess&) = delete;

private:
    const CallerIdentity* previous_ = nullptr;
    uid_t savedFsuid_ = 0;
    gid_t savedFsgid_ = 0;
    std::vector<gid_t> savedGroups_;
    bool switched_ = false;
};

// Sets this thread's file-system identity to the process's own (its effective ids and the
// process's supplementary groups). A thread inherits the identity of the thread that started it,
// so a long-lived thread that may first be started during a caller's call calls this once.
void resetThreadToProcessIdentity() noexcept;
