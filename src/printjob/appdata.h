// The product's per-user application-data folder (where temporary PDF files of conversions go).
#pragma once

#include <string>
#include <string_view>

// Known-folder ids in registry form.
inline constexpr std::u16string_view kLocalAppDataId = u"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";
inline constexpr std::u16string_view kRoamingAppDataId = u"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";

// The path of a known folder, empty when the id is unknown or the folder has no path. Never cut.
std::u16string getKnownFolderPath(std::u16string_view folderId);

// "<Local AppData>/Ravenquill" (Roaming AppData when there is no local one), created level by level
// when missing. When something else (a file) is in the way the path is returned all the same and the
// caller's later file operations fail. Without either known folder (no home folder to find them
// in): "<root>/appdata/Ravenquill", created 0700.
std::u16string getAppDataFolder();
