/*
 * Wraps the machine-wide registry key for its lifetime. The constructor opens or creates it with
 * the given access, and the destructor closes the handle. Deletes and writes silently do nothing
 * when opening failed, while readDword reports a Win32 code instead.
 */
#include "server/machinekey.h"

namespace ravenhost {

MachineKey::MachineKey(REGSAM access, bool create) noexcept
{
    DWORD disposition = 0;
    const LONG rc = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             access, nullptr, &key_, &disposition)
                           : RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineKeyPath, 0, access, &key_);
    // A failed open leaves key_ null, so isOpen and every member treat the key as unopened.
    if (rc != ERROR_SUCCESS)
        key_ = nullptr;
}

MachineKey::~MachineKey()
{
    if (key_)
        RegCloseKey(key_);
}

void MachineKey::deleteValue(const char16_t* name) noexcept
{
    if (key_)
        RegDeleteValueW(key_, name);
}

void MachineKey::writeDword(const char16_t* name, DWORD value) noexcept
{
    // The result of the write is not checked.
    if (key_)
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void MachineKey::writeString(const char16_t* name, const std::u16string& text) noexcept
{
    if (key_)
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       DWORD((text.size() + 1) * sizeof(char16_t)));
}

LONG MachineKey::readDword(const char16_t* name, DWORD& value) const noexcept
{
    if (!key_)
        return ERROR_INVALID_HANDLE;
    DWORD read = 0, type = 0, size = sizeof read;
    const LONG rc = RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    // A value of another type or size is refused and `value` is left unchanged. A value too long
    // for the buffer already failed with the query's own code.
    if (type != REG_DWORD || size != sizeof read)
        return ERROR_INVALID_PARAMETER;
    value = read;
    return ERROR_SUCCESS;
}

} // namespace ravenhost
