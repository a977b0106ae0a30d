/*
 * Works out the platform's state folders from the environment or the password database, and
 * creates them with an exact mode. Every lookup first asks whether the thread acts for another
 * account, and if so ignores the environment. ravenquillRoot builds on dataHomeFolder, which
 * builds on homeFolder. ensureRavenquillFolder creates the root before the folder below it.
 */
#include "base/root.h"

#include "base/caller.h"
#include "base/text.h"
#include "base/winerror.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    // Only an absolute value counts; an unset, empty or relative variable gives an empty string,
    // which callers treat as absent.
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path)
{
    // A lone "/" is kept as it is; "/home/u//" becomes "/home/u".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string homeFolder()
{
    // A caller's state is under the home its account names, whatever our environment says.
    if (actingForOtherAccount())
        return currentCaller()->home;
    std::string home = absoluteEnv("HOME");
    if (!home.empty())
        return withoutTrailingSlashes(home);
    // getpwuid_r writes the entry's strings into this caller-supplied buffer; a lookup that needs
    // more than 16 KiB returns an error and falls through to an empty result.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return withoutTrailingSlashes(found->pw_dir);
    return {};
}

std::string dataHomeFolder()
{
    if (actingForOtherAccount())
        return homeFolder() + "/.local/share";
    const std::string data = absoluteEnv("XDG_DATA_HOME");
    return data.empty() ? homeFolder() + "/.local/share" : withoutTrailingSlashes(data);
}

std::string ravenquillRoot()
{
    const char* root = actingForOtherAccount() ? nullptr : std::getenv("RAVENQUILL_ROOT");
    if (root && *root)
        return withoutTrailingSlashes(root);
    return dataHomeFolder() + "/ravenquill";
}

std::u16string ravenquillRootW() { return toWide(ravenquillRoot()); }

bool createFolderTree(const std::string& path, unsigned mode)
{
    if (path.empty()) {
        setLastError(winerr::PathNotFound);
        return false;
    }
    // Walk down from the top so each level exists before its child is made; an existing level
    // (another thread or process may make it meanwhile) is fine as long as it is a folder.
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash of an absolute path, so the first level
        // of "/a/b" is "/a". When no slash is left, npos makes substr take the whole path and ends
        // the loop.
        pos = path.find('/', pos + 1);
        const std::string level = path.substr(0, pos);
        if (level.empty() || level == "/")
            continue;
        if (mkdir(level.c_str(), mode) == 0) {
            chmod(level.c_str(), mode); // the umask took bits away
        } else if (errno != EEXIST) {
            setLastError(win32FromErrno(errno));
            return false;
        }
    }
    struct stat info{};
    // mkdir also reports EEXIST for a file, so this final stat is what tells a folder from
    // something else in the path's place.
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        setLastError(winerr::AlreadyExists);
        return false;
    }
    return true;
}

bool ensureRavenquillRoot()
{
    const std::string root = ravenquillRoot();
    if (!createFolderTree(root, 0700))
        return false;
    struct stat info{};
    // Only a root owned by fileUid(), without the sticky bit and open to group or others, is
    // tightened; 07700 keeps the set-ID and owner bits and clears the group and other bits.
    if (stat(root.c_str(), &info) == 0 && info.st_uid == fileUid() && !(info.st_mode & S_ISVTX)
        && (info.st_mode & 077) != 0)
        chmod(root.c_str(), (info.st_mode & 07700) | 0700);
    return true;
}

bool ensureRavenquillFolder(const std::string& folder)
{
    return ensureRavenquillRoot() && createFolderTree(folder, 0700);
}
