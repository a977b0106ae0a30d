/*
 * Answers who the user is from the password database: the account name for GetUserNameW, a SID
 * text built from a uid, and LookupAccountNameW, which resolves an account name after checking
 * that the named system is this host or the configured domain controller. Every look-up goes
 * through lookUpUser, which sets ERROR_NONE_MAPPED itself when it fails, so callers that get false
 * or an empty name just return FALSE.
 */
#include "platform/process/users.h"

#include "base/caller.h"
#include "base/text.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// Looks up by name when `name` is non-null, and then `uid` is ignored; otherwise it looks up by
// uid. Any failure, whether there is no entry or an error such as a buffer too small for the
// entry, is reported as ERROR_NONE_MAPPED.
bool lookUpUser(uid_t uid, const char* name, std::string& userName, uid_t& userUid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = name ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                           : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found) {
        setLastError(ERROR_NONE_MAPPED);
        return false;
    }
    userName = found->pw_name;
    userUid = found->pw_uid;
    return true;
}

std::string hostName()
{
    char name[256] = {};
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
    // stays NUL-terminated even when it is cut short; a failure gives an empty name.
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

std::u16string withoutBackslashes(std::u16string_view name)
{
    // Strips every leading backslash, so `\\host` and `host` both become `host` and compare equal.
    while (name.starts_with(u'\\'))
        name.remove_prefix(1);
    return std::u16string(name);
}

} // namespace

std::u16string userName()
{
    std::string name;
    uid_t uid = 0;
    if (!lookUpUser(accountUid(), nullptr, name, uid))
        return {};
    return toWide(name);
}

BOOL GetUserNameW(WCHAR* buffer, DWORD* size)
{
    if (!size) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    const std::u16string name = userName();
    if (name.empty())
        return FALSE;
    // Counts the NUL: the name "ann" needs 4, so a *size of 3 gets 4 back with the
    // insufficient-buffer error, and a null buffer only asks for the size.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        setLastError(winerr::InsufficientBuffer);
        return FALSE;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    *size = needed;
    return TRUE;
}

std::u16string sidStringForUid(uid_t uid) { return toWide("S-1-22-1-" + std::to_string(uid)); }

std::u16string userSidString() { return sidStringForUid(accountUid()); }

DWORD getDomainControllerName(std::u16string& name)
{
    name.clear();
    const char* configured = std::getenv("RAVENQUILL_TEST_DOMAIN_CONTROLLER");
    if (!configured || !*configured)
        return NERR_DCNotFound;
    // Backslashes already in the variable are dropped first, so "dc1" and `\\dc1` both give
    // `\\dc1`.
    name = u"\\\\" + withoutBackslashes(toWide(configured));
    return NERR_Success;
}

BOOL LookupAccountNameW(const WCHAR* systemName, const WCHAR* accountName, std::u16string& sid, std::u16string& domain)
{
    if (!accountName || !*accountName) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    const std::u16string host = toWide(hostName());
    if (systemName && *systemName) {
        const std::u16string system = withoutBackslashes(systemName);
        std::u16string controller;
        // The controller's name is compared after stripping its backslashes, and both comparisons
        // ignore case.
        const bool isController = getDomainControllerName(controller) == NERR_Success
                                  && equalsNoCase(system, withoutBackslashes(controller));
        if (!isController && !equalsNoCase(system, host)) {
            setLastError(RPC_S_SERVER_UNAVAILABLE);
            return FALSE;
        }
    }
    // "DOMAIN\user" names the account after the backslash.
    std::u16string_view account = accountName;
    if (const size_t slash = account.rfind(u'\\'); slash != std::u16string_view::npos)
        account.remove_prefix(slash + 1);
    std::string name;
    uid_t uid = 0;
    // The uid argument is unused on this path; the uid kept is the one the database returns for
    // the name.
    if (!lookUpUser(0, toNarrow(account).c_str(), name, uid))
        return FALSE;
    sid = sidStringForUid(uid);
    // Every account found is reported in the host's own domain, even when the system named was the
    // controller.
    domain = host;
    return TRUE;
}
