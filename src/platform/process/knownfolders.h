// Known folders (SHGetKnownFolderPath) from the XDG base and user folders.
#pragma once

#include <string>
#include <string_view>

enum class KnownFolder {
    LocalAppData,   // $XDG_DATA_HOME, default ~/.local/share
    RoamingAppData, // $XDG_CONFIG_HOME, default ~/.config
    Documents,      // $XDG_DOCUMENTS_DIR, else XDG_DOCUMENTS_DIR of user-dirs.dirs, default ~/Documents
};

// The folder's path (UTF-16, no trailing "/"). A variable that is not an absolute path is ignored,
// as the XDG rules say. With `create` the folder and its parents are made when missing. Empty with
// the thread's last error set when no path can be found or (with `create`) made.
std::u16string knownFolderPath(KnownFolder folder, bool create = false);

// The folder for a KNOWNFOLDERID in registry form ("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}", case
// ignored); false for an id this layer does not provide.
bool knownFolderFromId(std::u16string_view id, KnownFolder& folder);
