// The root folder that holds all machine state of the platform layer (registry, named objects,
// certificate stores, INI files without a folder of their own).
#pragma once

#include <string>

// $RAVENQUILL_ROOT when set and not empty; else $XDG_DATA_HOME/ravenquill (when absolute); else
// ~/.local/share/ravenquill. UTF-8, never ending in "/". Read on every call, so a test may point it
// elsewhere at any time.
std::string ravenquillRoot();
std::u16string ravenquillRootW();

// The root, created (with its parents, mode 0700) when missing. False with the thread's last error
// set when it cannot be created or is not a folder.
bool ensureRavenquillRoot();

// The user's home folder: $HOME when absolute, else the password database. Empty when neither.
std::string homeFolder();

// Creates `path` and every missing parent folder. True when it exists as a folder afterwards;
// otherwise false with the thread's last error set.
bool createFolderTree(const std::string& path, unsigned mode = 0777);
