#include "platform/registry/hivefiles.h"

#include "base/caller.h"
#include "base/root.h"
#include "base/text.h"
#include "platform/registry/registry.h"
#include "platform/registry/regnames.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace registry {
namespace {

struct CachedHive {
    std::weak_ptr<Hive> hive;
    pid_t pid;
};

std::mutex cacheMutex;
std::map<std::string, CachedHive> cache;

std::string registryFolder()
{
    return stateRoot() + "/registry";
}

// A new hive file is made empty (SQLite takes an empty file for an empty database), 0600 whatever
// the umask, in a 0700 folder: the user hive holds the signing PIN, the machine hive names the
// program every print job runs. SQLite gives its -wal and -shm files the database file's mode.
void makePrivateFile(const std::string& path)
{
    if (!ensureRavenquillFolder(std::filesystem::path(path).parent_path().string()))
        return; // Hive::open reports it
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // it exists already, or the open below says why not
    fchmod(fd, 0600);
    close(fd);
}

} // namespace

std::string machineHivePath()
{
    return registryFolder() + "/machine.db";
}

std::string userHivePath(std::u16string_view sid)
{
    return registryFolder() + "/users/" + toNarrow(sid) + ".db";
}

bool isValidSid(std::u16string_view sid) noexcept
{
    if (sid.size() < 3 || sid.size() > 184 || (sid[0] != u'S' && sid[0] != u's') || sid[1] != u'-')
        return false;
    return std::all_of(sid.begin() + 2, sid.end(), [](char16_t c) { return (c >= u'0' && c <= u'9') || c == u'-'; });
}

std::shared_ptr<Hive> openHiveFile(const std::string& path, bool create, LONG& error)
{
    std::lock_guard lock(cacheMutex);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.pid == getpid()) {
        if (auto hive = it->second.hive.lock()) {
            error = ERROR_SUCCESS;
            return hive;
        }
    }
    if (create)
        makePrivateFile(path);
    auto hive = Hive::open(path, create, error);
    if (!hive && create) // the folder may be read-only while the file exists
        hive = Hive::open(path, false, error);
    if (!hive)
        return nullptr;
    // Drop entries whose hives are gone so the map does not grow with every test's root.
    std::erase_if(cache, [](const auto& entry) { return entry.second.hive.expired(); });
    cache[path] = CachedHive{hive, getpid()};
    return hive;
}

std::vector<std::u16string> userHiveSids()
{
    std::vector<std::u16string> sids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(registryFolder() + "/users", ec)) {
        if (entry.path().extension() != ".db")
            continue;
        std::u16string sid = toWide(entry.path().stem().string());
        if (isValidSid(sid))
            sids.push_back(sid);
    }
    std::sort(sids.begin(), sids.end(),
              [](const auto& a, const auto& b) { return foldName(a) < foldName(b); });
    return sids;
}

std::string stateRoot()
{
    return ravenquillRoot();
}

} // namespace registry

std::u16string currentUserSid()
{
    return toWide("S-1-22-1-" + std::to_string(accountUid()));
}
