// The root folder that holds all machine state of the platform layer (registry, named objects,
// certificate stores, INI files without a folder of their own).
#pragma once

#include <string>

// $RAVENQUILL_ROOT when set and not empty; else $XDG_DATA_HOME/ravenquill (when absolute); else
// ~/.local/share/ravenquill. UTF-8, never ending in "/". Read on every call, so a test may point it
// elsewhere at any time. A thread acting for another account (base/caller.h) gets that account's
// ~/.local/share/ravenquill, from its home in the password database: the environment is ours.
std::string ravenquillRoot();
std::u16string ravenquillRootW();

// The root, created (with its parents, mode 0700 whatever the umask) when missing. An existing root
// of this user that others may enter is closed to them (0700): it holds the signing PIN and names
// the program every print job runs. A folder with the sticky bit (a shared folder such as /tmp
// given as the root) is left as it is. False with the thread's last error set when the root cannot
// be created or is not a folder.
bool ensureRavenquillRoot();

// A folder of the machine's state (below the root): the root made or tightened as above, then the
// folder and its missing parents, 0700.
bool ensureRavenquillFolder(const std::string& folder);

// The user's home folder: $HOME when absolute, else the password database. Empty when neither. For a
// thread acting for another account, that account's home.
std::string homeFolder();
// The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share; never ending in "/".
std::string dataHomeFolder();

// Creates `path` and every missing parent folder, each with exactly `mode` (the umask does not
// apply). True when it exists as a folder afterwards; otherwise false with the thread's last error
// set. Existing folders keep their mode.
bool createFolderTree(const std::string& path, unsigned mode = 0700);
