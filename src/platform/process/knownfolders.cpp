/*
 * Maps three Windows known folders onto XDG locations. folderPath picks each path from an
 * environment variable, from user-dirs.dirs (for Documents), or from a default under homeFolder().
 * knownFolderPath turns an empty result into a file-not-found error and can create the folder.
 * knownFolderFromId matches a registry-form id, after upper-casing it, against a fixed table.
 */
#include "platform/process/knownfolders.h"

#include "base/text.h"
#include "base/winerror.h"
#include "base/root.h"

#include <cstdlib>
#include <fstream>

namespace {

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    // Only an absolute value counts. Trailing slashes are trimmed, but "/" alone stays "/".
    std::string path = value && value[0] == '/' ? value : "";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string configHome()
{
    std::string config = absoluteEnv("XDG_CONFIG_HOME");
    return config.empty() ? homeFolder() + "/.config" : config;
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" in user-dirs.dirs: a quoted value that is either absolute or
// starts with $HOME.
std::string documentsFromUserDirs(const std::string& home)
{
    // The first line starting with the key decides the result, whether or not it is usable.
    std::ifstream dirs(configHome() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
        if (!line.starts_with(key))
            continue;
        const size_t close = line.find('"', key.size());
        // An unclosed quote ends the search with no result rather than looking at later lines.
        if (close == std::string::npos)
            return {};
        std::string value = line.substr(key.size(), close - key.size());
        // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs". A value that is still relative
        // afterwards is refused.
        if (value.starts_with("$HOME"))
            value = home + value.substr(5);
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        return value.starts_with("/") ? value : std::string();
    }
    return {};
}

std::string folderPath(KnownFolder folder)
{
    const std::string home = homeFolder();
    std::string path;
    switch (folder) {
    case KnownFolder::LocalAppData:
        path = absoluteEnv("XDG_DATA_HOME");
        // With neither the variable nor a home folder, the result is empty, which knownFolderPath
        // reports as file-not-found.
        return path.empty() && !home.empty() ? home + "/.local/share" : path;
    case KnownFolder::RoamingAppData:
        path = absoluteEnv("XDG_CONFIG_HOME");
        return path.empty() && !home.empty() ? home + "/.config" : path;
    case KnownFolder::Documents:
        path = absoluteEnv("XDG_DOCUMENTS_DIR");
        if (path.empty())
            path = documentsFromUserDirs(home);
        return path.empty() && !home.empty() ? home + "/Documents" : path;
    }
    return {};
}

} // namespace

std::u16string knownFolderPath(KnownFolder folder, bool create)
{
    const std::string path = folderPath(folder);
    if (path.empty()) {
        setLastError(winerr::FileNotFound);
        return {};
    }
    // Missing levels are created with mode 0700. On failure the call returns empty.
    if (create && !createFolderTree(path, 0700))
        return {};
    return toWide(path);
}

bool knownFolderFromId(std::u16string_view id, KnownFolder& folder)
{
    struct Known {
        std::string_view id;
        KnownFolder folder;
    };
    static constexpr Known table[] = {
        {"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}", KnownFolder::LocalAppData},
        {"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}", KnownFolder::RoamingAppData},
        {"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}", KnownFolder::Documents},
    };
    // Only ASCII letters are upper-cased, so a lower-case id matches its table entry.
    std::string upper = toNarrow(id);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const Known& known : table)
        if (known.id == upper) {
            folder = known.folder;
            return true;
        }
    return false;
}
