// What a key handle stands for, and the resolution of a (handle, sub key) pair to a hive, a base key
// and the names below it.
#pragma once

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

#include <memory>
#include <string>
#include <vector>

namespace registry {

// A handle of HKEY_USERS itself has no hive: its subkeys are the user hives.
struct KeyRef {
    std::shared_ptr<Hive> hive;
    int64_t id = RootKeyId;
    REGSAM access = KEY_ALL_ACCESS;
    bool predefined = false;
};

// Resolves hKey\subKey. For HKEY_CLASSES_ROOT the names start with Software\Classes; for
// HKEY_USERS the first name picks the user hive (made when `create`). On success `names` holds the
// path below ref.id (unchecked: it may not exist).
LONG resolveKey(HKEY hKey, std::u16string_view subKey, bool create, KeyRef& ref, std::vector<std::u16string>& names);

// A new handle for a key of a hive (or, with a null hive, of HKEY_USERS).
HKEY makeHandle(KeyRef ref);
bool closeHandle(HKEY hKey);

// Whether `access` includes a right that changes the key.
bool wantsWrite(REGSAM access) noexcept;
// Generic and maximum rights as the key rights they stand for.
REGSAM normalizeAccess(REGSAM access, bool readOnlyHive) noexcept;

} // namespace registry
