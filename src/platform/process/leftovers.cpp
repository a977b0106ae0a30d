/*
 * Sweeps a folder for scratch entries left by processes that died. removeAbandonedEntries lists
 * the folder once through entryNames and asks the caller's predicate about each name. It then
 * checks each entry's type and owner without following links, unlinks regular files, and hands
 * folders to removeTree. removeTree descends by descriptor with openat, so each level is opened
 * relative to the one above. ownerPidInName parses the pid out of such names for use in
 * predicates.
 */
#include "platform/process/leftovers.h"

#include "base/caller.h"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Scratch folders are shallow; a deeper tree is left rather than followed without end.
constexpr int kMaxDepth = 64;

std::vector<std::string> entryNames(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // passed and the caller's descriptor stays open.
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* list = fdopendir(copy);
    if (!list) {
        close(copy);
        return names;
    }
    while (const dirent* entry = readdir(list)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(list);
    return names;
}

// Removes the folder `name` of `parent` with everything in it, opening each level without following
// a link, so that nothing outside the tree can be reached through one.
bool removeTree(int parent, const std::string& name, int depth)
{
    // A level deeper than kMaxDepth is left in place. Every folder above it then stays too,
    // because its final AT_REMOVEDIR finds it not empty.
    if (depth > kMaxDepth)
        return false;
    const int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    for (const std::string& entry : entryNames(folder)) {
        struct stat info {};
        // An entry that vanished since the listing is skipped.
        if (fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Inner results are not checked; the final AT_REMOVEDIR decides whether this folder counts
        // as removed.
        if (S_ISDIR(info.st_mode))
            removeTree(folder, entry, depth + 1);
        else
            unlinkat(folder, entry.c_str(), 0);
    }
    close(folder);
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace

int removeAbandonedEntries(const std::string& folder, const std::function<bool(std::string_view name)>& abandoned)
{
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    const uid_t owner = fileUid();
    int removed = 0;
    for (const std::string& name : entryNames(dir)) {
        if (!abandoned(name))
            continue;
        struct stat info {};
        // An entry owned by another uid is left, even when its name matches.
        if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != owner)
            continue;
        if (S_ISREG(info.st_mode) ? unlinkat(dir, name.c_str(), 0) == 0
                                  : S_ISDIR(info.st_mode) && removeTree(dir, name, 0))
            ++removed;
    }
    close(dir);
    return removed;
}

pid_t ownerPidInName(std::string_view name, std::string_view prefix, char separator)
{
    if (!name.starts_with(prefix))
        return 0;
    name.remove_prefix(prefix.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The digits must be followed by the separator. "rq-browser-1234" alone gives 0, and "-5"
    // parses as negative and is refused by pid <= 0.
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != separator
        || pid <= 0 || pid > 0x3fffffff)
        return 0;
    return pid_t(pid);
}
