#include "printjob/appdata.h"

#include "base/root.h"
#include "base/text.h"
#include "platform/process/fileops.h"
#include "platform/process/knownfolders.h"

#include <sys/stat.h>

namespace {

bool pathExists(const std::u16string& path)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    struct stat status;
    return stat(toNarrow(path).c_str(), &status) == 0;
}

// Creates `path` one level after the other; stops at a level that exists but is not a folder.
// Failures are left to the caller's later use of the folder.
void createLevels(const std::u16string& path)
{
    std::u16string partial;
    size_t start = 0;
    if (!path.empty() && path[0] == u'/') {
        partial = u"/";
        start = 1;
    }
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos)
            end = path.size();
        const std::u16string_view part = std::u16string_view(path).substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        if (!partial.empty() && partial.back() != u'/')
            partial += u'/';
        partial += part;
        const DWORD attributes = GetFileAttributesW(partial.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(partial.c_str(), nullptr);
        else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return;
    }
}

} // namespace

std::u16string getKnownFolderPath(std::u16string_view folderId)
{
    KnownFolder folder;
    if (!knownFolderFromId(folderId, folder))
        return {};
    return knownFolderPath(folder, false);
}

std::u16string getAppDataFolder()
{
    std::u16string folder = getKnownFolderPath(kLocalAppDataId);
    if (folder.empty())
        folder = getKnownFolderPath(kRoamingAppDataId);
    if (folder.empty()) {
        // No home to find either known folder in: the machine's own state folder takes their place
        // (a drive letter would be a relative path here, and land in whatever the working folder is).
        const std::string fallback = ravenquillRoot() + "/appdata/Ravenquill";
        ensureRavenquillFolder(fallback);
        return toWide(fallback);
    }
    folder += u"/Ravenquill";
    if (!pathExists(folder))
        createLevels(folder);
    return folder;
}
