// The Win32 registry functions over the hives.
#include "platform/registry/registry.h"

#include "platform/registry/hivefiles.h"
#include "platform/registry/keyhandles.h"
#include "platform/registry/regnames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

using namespace registry;

namespace {

std::atomic<DWORD> maxValueSize{REG_DEFAULT_MAX_VALUE_SIZE};

// Nothing leaves the Win32 functions as an exception.
template <class F>
LONG guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const SqlError& e) {
        return win32FromSqlite(e.code);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_BADDB;
    }
}

bool allowed(const KeyRef& ref, REGSAM right) noexcept
{
    return ref.predefined || (ref.access & right) == right;
}

// What a call needs of the key its handle names before it touches the hive.
struct KeyNeeds {
    REGSAM right = 0;      // the access the handle must hold
    bool changes = false;  // the call writes: a read-only hive refuses it
    bool makeHive = false; // a user hive that HKEY_USERS\<SID> names is made when missing
    // The answer when the handle is HKEY_USERS itself, which holds hives rather than keys and
    // values; ERROR_SUCCESS lets the call go on without a hive.
    LONG withoutHive = ERROR_ACCESS_DENIED;
};

// The key a handle and a sub-key path below it name: the hive and key the path starts from, and
// the names of the path (unchecked: they may not exist).
struct ResolvedKey {
    KeyRef ref;
    std::vector<std::u16string> names;

    // Resolves hKey\subKey and checks `needs`; ERROR_SUCCESS when the call may go on.
    LONG resolve(HKEY hKey, std::u16string_view subKey, const KeyNeeds& needs)
    {
        if (LONG rc = resolveKey(hKey, subKey, needs.makeHive, ref, names); rc != ERROR_SUCCESS)
            return rc;
        if (!ref.hive && needs.withoutHive != ERROR_SUCCESS)
            return needs.withoutHive;
        if (ref.hive && needs.changes && ref.hive->readOnly())
            return ERROR_ACCESS_DENIED;
        return allowed(ref, needs.right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
};

// The access a new handle on a key of `hive` gets; ERROR_ACCESS_DENIED when it asks to write a
// read-only hive.
LONG handleAccess(const Hive& hive, REGSAM desired, REGSAM& access)
{
    access = normalizeAccess(desired, hive.readOnly());
    return hive.readOnly() && wantsWrite(access) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Finds the key named by `names` below ref.id inside a transaction; ERROR_KEY_DELETED when the
// handle's own key is gone.
LONG findIn(Hive& hive, const KeyRef& ref, const std::vector<std::u16string>& names, int64_t& id)
{
    if (!hive.keyExists(ref.id))
        return ERROR_KEY_DELETED;
    auto found = hive.findKey(ref.id, names);
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    id = *found;
    return ERROR_SUCCESS;
}

// Runs `action(hive, id)` on the key that the handle and `names` name, inside one transaction.
template <class F>
LONG inKey(const ResolvedKey& key, bool write, F&& action)
{
    Hive& hive = *key.ref.hive;
    return hive.transact(write, [&]() -> LONG {
        int64_t id = 0;
        if (LONG found = findIn(hive, key.ref, key.names, id); found != ERROR_SUCCESS)
            return found;
        return action(hive, id);
    });
}

// The entry `entryAt(hive, id)` reads from a key's list (its sub-keys or its values), inside one
// transaction; ERROR_NO_MORE_ITEMS past the end, and for HKEY_CLASSES_ROOT before any class is
// registered.
template <class T, class F>
LONG entryOf(HKEY hKey, const ResolvedKey& key, std::optional<T>& entry, F&& entryAt)
{
    LONG rc = inKey(key, false, [&](Hive& hive, int64_t id) -> LONG {
        entry = entryAt(hive, id);
        return ERROR_SUCCESS;
    });
    if (rc == ERROR_FILE_NOT_FOUND && hKey == HKEY_CLASSES_ROOT)
        return ERROR_NO_MORE_ITEMS;
    if (rc != ERROR_SUCCESS)
        return rc;
    return entry ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

// A call that gives back a new handle in *result: none when it fails.
template <class F>
LONG givingHandle(HKEY* result, F&& open) noexcept
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return guarded(std::forward<F>(open));
}

// Copies `bytes` out the way RegQueryValueExW and RegEnumValueW do.
LONG copyData(const std::vector<BYTE>& bytes, BYTE* data, DWORD* cbData)
{
    if (!cbData)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD size = DWORD(bytes.size());
    if (data && *cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (data && size)
        std::memcpy(data, bytes.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Copies a name with its NUL into a buffer of *cch characters; *cch becomes its length.
LONG copyName(const std::u16string& name, char16_t* out, DWORD* cch)
{
    if (name.size() + 1 > *cch)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    *cch = DWORD(name.size());
    return ERROR_SUCCESS;
}

} // namespace

DWORD registryMaxValueSize() noexcept
{
    return maxValueSize.load();
}

void setRegistryMaxValueSize(DWORD bytes) noexcept
{
    maxValueSize.store(bytes);
}

LONG RegCreateKeyExW(HKEY hKey, const char16_t* subKey, DWORD, char16_t*, DWORD, REGSAM samDesired, const void*,
                     HKEY* result, DWORD* disposition) noexcept
{
    return givingHandle(result, [&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, nullToEmpty(subKey), {.makeHive = true}); rc != ERROR_SUCCESS)
            return rc;
        const KeyRef& ref = key.ref;
        Hive& hive = *ref.hive;
        REGSAM access = 0;
        if (LONG rc = handleAccess(hive, samDesired, access); rc != ERROR_SUCCESS)
            return rc;
        int64_t id = 0;
        bool created = false;
        LONG rc = hive.transact(!hive.readOnly(), [&]() -> LONG {
            if (!hive.keyExists(ref.id))
                return ERROR_KEY_DELETED;
            if (auto found = hive.findKey(ref.id, key.names)) {
                id = *found;
                return ERROR_SUCCESS;
            }
            if (hive.readOnly() || !allowed(ref, KEY_CREATE_SUB_KEY))
                return ERROR_ACCESS_DENIED;
            id = hive.createKey(ref.id, key.names, created);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS)
            return rc;
        if (disposition)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = makeHandle(KeyRef{ref.hive, id, access, false});
        return ERROR_SUCCESS;
    });
}

LONG RegOpenKeyExW(HKEY hKey, const char16_t* subKey, DWORD, REGSAM samDesired, HKEY* result) noexcept
{
    return givingHandle(result, [&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, nullToEmpty(subKey), {.withoutHive = ERROR_SUCCESS}); rc != ERROR_SUCCESS)
            return rc;
        if (!key.ref.hive) {
            *result = makeHandle(KeyRef{nullptr, RootKeyId, normalizeAccess(samDesired, false), false});
            return ERROR_SUCCESS;
        }
        Hive& hive = *key.ref.hive;
        REGSAM access = 0;
        if (LONG rc = handleAccess(hive, samDesired, access); rc != ERROR_SUCCESS)
            return rc;
        int64_t id = 0;
        LONG rc = hive.transact(false, [&] { return findIn(hive, key.ref, key.names, id); });
        if (rc != ERROR_SUCCESS)
            return rc;
        *result = makeHandle(KeyRef{key.ref.hive, id, access, false});
        return ERROR_SUCCESS;
    });
}

LONG RegOpenCurrentUser(REGSAM samDesired, HKEY* result) noexcept
{
    return RegCreateKeyExW(HKEY_USERS, currentUserSid().c_str(), 0, nullptr, 0, samDesired, nullptr, result,
                           nullptr);
}

LONG RegCloseKey(HKEY hKey) noexcept
{
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS || hKey == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    return closeHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExW(HKEY hKey, const char16_t* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) noexcept
{
    if (data && !cbData)
        return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, u"", {.right = KEY_QUERY_VALUE, .withoutHive = ERROR_FILE_NOT_FOUND});
            rc != ERROR_SUCCESS)
            return rc;
        std::optional<Value> value;
        LONG rc = inKey(key, false, [&](Hive& hive, int64_t id) -> LONG {
            value = hive.queryValue(id, nullToEmpty(valueName));
            return value ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
        if (rc != ERROR_SUCCESS)
            return rc;
        if (type)
            *type = value->type;
        return copyData(value->data, data, cbData);
    });
}

LONG RegSetValueExW(HKEY hKey, const char16_t* valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) noexcept
{
    std::u16string_view name = nullToEmpty(valueName);
    if ((!data && cbData) || cbData > registryMaxValueSize() || name.size() > REG_MAX_VALUE_NAME)
        return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, u"", {.right = KEY_SET_VALUE, .changes = true, .makeHive = true});
            rc != ERROR_SUCCESS)
            return rc;
        Hive& hive = *key.ref.hive;
        return hive.transact(true, [&]() -> LONG {
            if (!hive.keyExists(key.ref.id))
                return ERROR_KEY_DELETED;
            bool created = false;
            int64_t id = hive.createKey(key.ref.id, key.names, created); // HKEY_CLASSES_ROOT may not exist yet
            hive.setValue(id, name, type, data, cbData);
            return ERROR_SUCCESS;
        });
    });
}

LONG RegDeleteValueW(HKEY hKey, const char16_t* valueName) noexcept
{
    return guarded([&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, u"", {.right = KEY_SET_VALUE, .changes = true}); rc != ERROR_SUCCESS)
            return rc;
        return inKey(key, true, [&](Hive& hive, int64_t id) -> LONG {
            return hive.deleteValue(id, nullToEmpty(valueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
    });
}

namespace {

LONG deleteKey(HKEY hKey, const char16_t* subKey, bool tree)
{
    ResolvedKey key;
    if (LONG rc = key.resolve(hKey, nullToEmpty(subKey), {.changes = true}); rc != ERROR_SUCCESS)
        return rc;
    bool wholeKey = subKey && *subKey;
    Hive& hive = *key.ref.hive;
    return hive.transact(true, [&]() -> LONG {
        int64_t id = 0;
        if (LONG rc = findIn(hive, key.ref, key.names, id); rc != ERROR_SUCCESS)
            return rc;
        if (!wholeKey) {
            hive.clearKey(id);
            return ERROR_SUCCESS;
        }
        if (id == RootKeyId)
            return ERROR_ACCESS_DENIED;
        if (!tree && hive.hasSubkeys(id))
            return ERROR_ACCESS_DENIED;
        hive.deleteKey(id);
        return ERROR_SUCCESS;
    });
}

} // namespace

LONG RegDeleteKeyW(HKEY hKey, const char16_t* subKey) noexcept
{
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    return guarded([&] { return deleteKey(hKey, subKey, false); });
}

LONG RegDeleteTreeW(HKEY hKey, const char16_t* subKey) noexcept
{
    return guarded([&] { return deleteKey(hKey, subKey, true); });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD index, char16_t* name, DWORD* cchName, DWORD*, char16_t*, DWORD*, void*) noexcept
{
    if (!name || !cchName)
        return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, u"", {.right = KEY_ENUMERATE_SUB_KEYS, .withoutHive = ERROR_SUCCESS});
            rc != ERROR_SUCCESS)
            return rc;
        std::optional<std::u16string> subkey;
        if (!key.ref.hive) {
            // HKEY_USERS lists the user hives.
            auto sids = userHiveSids();
            if (index >= sids.size())
                return ERROR_NO_MORE_ITEMS;
            subkey = sids[index];
        } else {
            const auto subkeyAt = [&](Hive& hive, int64_t id) { return hive.subkeyAt(id, index); };
            if (LONG rc = entryOf(hKey, key, subkey, subkeyAt); rc != ERROR_SUCCESS)
                return rc;
        }
        return copyName(*subkey, name, cchName);
    });
}

LONG RegEnumValueW(HKEY hKey, DWORD index, char16_t* name, DWORD* cchName, DWORD*, DWORD* type, BYTE* data,
                   DWORD* cbData) noexcept
{
    if (!name || !cchName || (data && !cbData))
        return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LONG {
        ResolvedKey key;
        if (LONG rc = key.resolve(hKey, u"", {.right = KEY_QUERY_VALUE, .withoutHive = ERROR_NO_MORE_ITEMS});
            rc != ERROR_SUCCESS)
            return rc;
        std::optional<Value> value;
        if (LONG rc = entryOf(hKey, key, value, [&](Hive& hive, int64_t id) { return hive.valueAt(id, index); });
            rc != ERROR_SUCCESS)
            return rc;
        if (LONG named = copyName(value->name, name, cchName); named != ERROR_SUCCESS)
            return named;
        if (type)
            *type = value->type;
        return copyData(value->data, data, cbData);
    });
}
