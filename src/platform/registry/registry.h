// The registry: Win32-shaped functions over SQLite hives under RAVENQUILL_ROOT.
//
// Hives: HKEY_LOCAL_MACHINE (one machine file shared by every user), HKEY_USERS\<SID> (one file per
// user), HKEY_CURRENT_USER = HKEY_USERS\<SID of this process's user>, HKEY_CLASSES_ROOT =
// HKEY_LOCAL_MACHINE\Software\Classes. Key and value names compare case-insensitively and keep the
// case they were created with. Sizes are in bytes and the return codes are those of Win32: code
// written against the Windows functions keeps its meaning. Every function is safe to call from any
// thread, and any number of processes may share the files.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <string>

using REGSAM = DWORD;

// Predefined keys (never closed; RegCloseKey on them is a no-op).
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// Creation options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1; // kept like a non-volatile key
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr LONG ERROR_BAD_PATHNAME = 161;

// Limits of names, in characters (as Windows has them).
constexpr DWORD REG_MAX_KEY_NAME = 255;
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// Creates (or opens) subKey below hKey and reports in *disposition whether this call created it;
// the check and the creation are one transaction, so of many processes creating the same key at
// once exactly one gets REG_CREATED_NEW_KEY. Missing intermediate keys are created too.
LONG RegCreateKeyExW(HKEY hKey, const char16_t* subKey, DWORD reserved, char16_t* className, DWORD options,
                     REGSAM samDesired, const void* securityAttributes, HKEY* result, DWORD* disposition) noexcept;
LONG RegOpenKeyExW(HKEY hKey, const char16_t* subKey, DWORD options, REGSAM samDesired, HKEY* result) noexcept;
LONG RegCloseKey(HKEY hKey) noexcept;

// A null or empty valueName is the key's default value. With data null, *cbData receives the size;
// with *cbData too small, ERROR_MORE_DATA and *cbData receives the size needed. String data is
// returned exactly as it was set (REG_SZ written by Windows-style code includes its NUL).
LONG RegQueryValueExW(HKEY hKey, const char16_t* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData) noexcept;
// Data larger than registryMaxValueSize() is refused with ERROR_INVALID_PARAMETER.
LONG RegSetValueExW(HKEY hKey, const char16_t* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData) noexcept;
LONG RegDeleteValueW(HKEY hKey, const char16_t* valueName) noexcept;

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some), with its values.
LONG RegDeleteKeyW(HKEY hKey, const char16_t* subKey) noexcept;
// Deletes subKey and everything below it; with a null subKey, empties hKey (its subkeys and values)
// and keeps the key itself.
LONG RegDeleteTreeW(HKEY hKey, const char16_t* subKey) noexcept;

// Subkeys come in case-insensitive alphabetical order, values in the order they were first set.
// *cchName counts characters: in, the buffer's size including the NUL; out, the name's length
// without it. className, cchClass and lastWriteTime are accepted and left alone.
LONG RegEnumKeyExW(HKEY hKey, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved, char16_t* className,
                   DWORD* cchClass, void* lastWriteTime) noexcept;
LONG RegEnumValueW(HKEY hKey, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* cbData) noexcept;

// The hive of this process's user (HKEY_USERS\<SID>), created when missing.
LONG RegOpenCurrentUser(REGSAM samDesired, HKEY* result) noexcept;

// Our own helpers.

// "S-1-22-1-<uid>" of this process's user.
std::u16string currentUserSid();

// The largest value data accepted by RegSetValueExW (1 MiB unless a test changes it).
constexpr DWORD REG_DEFAULT_MAX_VALUE_SIZE = 1u << 20;
DWORD registryMaxValueSize() noexcept;
void setRegistryMaxValueSize(DWORD bytes) noexcept;
