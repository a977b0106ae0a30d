// The account a child started for a caller runs as.
#include "platform/process/process.h"

#include "base/caller.h"
#include "base/root.h"

#include <sys/stat.h>

namespace {

// The caller's runtime folder, when its session has one: the folder must be the caller's own, or a
// child would put its sockets where someone else decides.
std::string runtimeFolderOf(uid_t uid)
{
    const std::string folder = "/run/user/" + std::to_string(uid);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid)
        return {};
    return folder;
}

} // namespace

std::optional<ProcessAccount> callerProcessAccount()
{
    if (!actingForOtherAccount())
        return std::nullopt;
    const CallerIdentity& caller = *currentCaller();
    ProcessAccount account;
    account.uid = caller.uid;
    account.gid = caller.gid;
    account.groups = caller.groups;
    account.setEnvironment = {"HOME=" + caller.home, "USER=" + caller.name, "LOGNAME=" + caller.name,
                              "RAVENQUILL_ROOT=" + ravenquillRoot()};
    // Our own session's folders and bus are not the caller's to use.
    account.unsetEnvironment = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                "DBUS_SESSION_BUS_ADDRESS"};
    if (const std::string runtime = runtimeFolderOf(caller.uid); !runtime.empty())
        account.setEnvironment.push_back("XDG_RUNTIME_DIR=" + runtime);
    return account;
}
