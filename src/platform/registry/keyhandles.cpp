/*
 * Turns a handle and a sub-key path into a hive, a starting key and the names below it, and hands
 * out handles as heap objects whose addresses are kept in liveHandles. The predefined roots open
 * their hive file on every resolution and get full access. Any other handle is first checked
 * against liveHandles under handlesMutex, so a closed or unknown handle gives ERROR_INVALID_HANDLE
 * instead of being read. makeHandle adds the entries and closeHandle removes them.
 */
#include "platform/registry/keyhandles.h"

#include "platform/registry/hivefiles.h"
#include "platform/registry/regnames.h"

#include <mutex>
#include <unordered_set>

// An HKEY points at one of these; makeHandle allocates it and closeHandle frees it.
struct RegistryKeyObject {
    registry::KeyRef ref;
};

namespace registry {
namespace {

constexpr REGSAM Delete = 0x00010000;
constexpr REGSAM WriteDac = 0x00040000;
constexpr REGSAM WriteOwner = 0x00080000;
constexpr REGSAM GenericRead = 0x80000000u;
constexpr REGSAM GenericWrite = 0x40000000u;
constexpr REGSAM GenericAll = 0x10000000u;

std::mutex handlesMutex;
std::unordered_set<HKEY> liveHandles;

LONG openHive(const std::string& path, bool create, KeyRef& ref)
{
    LONG error = ERROR_SUCCESS;
    ref.hive = openHiveFile(path, create, error);
    if (!ref.hive)
        return create ? error : ERROR_FILE_NOT_FOUND;
    ref.id = RootKeyId;
    ref.access = KEY_ALL_ACCESS;
    // Predefined roots pass every rights check whatever `access` holds.
    ref.predefined = true;
    return ERROR_SUCCESS;
}

} // namespace

bool wantsWrite(REGSAM access) noexcept
{
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | Delete | WriteDac | WriteOwner |
                      GenericWrite | GenericAll)) != 0;
}

REGSAM normalizeAccess(REGSAM access, bool readOnlyHive) noexcept
{
    // MAXIMUM_ALLOWED grants all that the hive permits, which is reading alone when the hive is
    // read-only.
    if (access & MAXIMUM_ALLOWED)
        return readOnlyHive ? KEY_READ : KEY_ALL_ACCESS;
    // Clears the top byte, where the generic bits above sit, then adds the key rights that each
    // one stands for: GenericRead alone becomes KEY_READ.
    REGSAM out = access & 0x00FFFFFFu;
    if (access & GenericRead)
        out |= KEY_READ;
    if (access & GenericWrite)
        out |= KEY_WRITE;
    if (access & GenericAll)
        out |= KEY_ALL_ACCESS;
    return out;
}

LONG resolveKey(HKEY hKey, std::u16string_view subKey, bool create, KeyRef& ref,
                std::vector<std::u16string>& names)
{
    if (LONG rc = splitKeyPath(subKey, names); rc != ERROR_SUCCESS)
        return rc;
    bool usersRoot = false;
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) {
        if (LONG rc = openHive(machineHivePath(), true, ref); rc != ERROR_SUCCESS)
            return rc;
        if (hKey == HKEY_CLASSES_ROOT)
            names.insert(names.begin(), {u"Software", u"Classes"});
    } else if (hKey == HKEY_CURRENT_USER) {
        if (LONG rc = openHive(userHivePath(currentUserSid()), true, ref); rc != ERROR_SUCCESS)
            return rc;
    } else if (hKey == HKEY_USERS) {
        usersRoot = true;
        ref = KeyRef{nullptr, RootKeyId, KEY_ALL_ACCESS, true};
    } else {
        std::lock_guard lock(handlesMutex);
        // The handle is checked here before anything reads it, so a closed handle is never
        // dereferenced.
        if (!hKey || !liveHandles.count(hKey))
            return ERROR_INVALID_HANDLE;
        ref = hKey->ref;
        // A handle made on HKEY_USERS itself carries a null hive and resolves like that root.
        usersRoot = !ref.hive;
    }
    if (usersRoot && !names.empty()) {
        // The first name is a user's SID and picks the hive.
        if (!isValidSid(names.front()))
            return ERROR_FILE_NOT_FOUND;
        REGSAM access = ref.access;
        if (LONG rc = openHive(userHivePath(names.front()), create, ref); rc != ERROR_SUCCESS)
            return rc;
        // openHive sets the access to full, so the handle's own rights are put back here.
        ref.access = access;
        // The SID has picked the hive, and the rest of the path starts at that hive's root.
        names.erase(names.begin());
    }
    return ERROR_SUCCESS;
}

HKEY makeHandle(KeyRef ref)
{
    // A new handle is never predefined, so its `access` is checked on every call.
    ref.predefined = false;
    HKEY key = new RegistryKeyObject{std::move(ref)};
    std::lock_guard lock(handlesMutex);
    liveHandles.insert(key);
    return key;
}

bool closeHandle(HKEY hKey)
{
    {
        std::lock_guard lock(handlesMutex);
        // The entry is erased under the lock and the object freed afterwards, so a second close of
        // the same handle fails instead of freeing it twice.
        if (!liveHandles.erase(hKey))
            return false;
    }
    delete hKey;
    return true;
}

} // namespace registry
