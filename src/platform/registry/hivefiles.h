// Where the hives live: <root>/registry/machine.db for HKEY_LOCAL_MACHINE and
// <root>/registry/users/<SID>.db for each user's hive. One file per hive keeps the permissions of
// the machine hive (shared, maybe read-only for this user) apart from each user's own hive.
#pragma once

#include "platform/registry/hive.h"

#include <memory>
#include <string>
#include <vector>

namespace registry {

// The folder that holds the machine's state: RAVENQUILL_ROOT, else $XDG_DATA_HOME/ravenquill (when
// absolute), else ~/.local/share/ravenquill. Read on every call, so a test may point it elsewhere at
// any time.
std::string stateRoot();

std::string machineHivePath();
std::string userHivePath(std::u16string_view sid);

// "S-" followed by digits and "-": anything else cannot name a user hive (nor escape its folder).
bool isValidSid(std::u16string_view sid) noexcept;

// The process's open hive for the file, shared by all handles on it; opened (and, when `create`,
// made with its folders) when no handle holds it. A hive opened before a fork is never reused by the
// child. Null with `error` set when the file cannot be opened.
std::shared_ptr<Hive> openHiveFile(const std::string& path, bool create, LONG& error);

// The SIDs that have a hive, in case-insensitive order.
std::vector<std::u16string> userHiveSids();

} // namespace registry
