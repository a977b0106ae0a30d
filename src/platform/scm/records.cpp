/*
 * Keeps each service's record as a registry key below HKEY_LOCAL_MACHINE, at the path
 * serviceKeyPath gives, holding the values Type, Start, ErrorControl, ImagePath, DisplayName,
 * ObjectName and DependOnService. Creating refuses a key that is there already, and deletes the
 * whole key again when any value fails to write. Reading resets the record first, and a DWORD that
 * is missing or of another type reads as 0. The helpers convert between DWORDs, UTF-16 texts and
 * REG_MULTI_SZ lists, and KeyCloser closes the handle on every return path.
 */
#include "platform/registry/regkey.h"
#include "platform/scm/scm.h"

#include <vector>

namespace {

// createServiceRecord closes the key itself before deleting it and then clears this field, so the
// destructor does not close it a second time.
struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() { if (key) RegCloseKey(key); }
};

LONG setString(HKEY key, const char16_t* name, const std::u16string& text, DWORD type = REG_SZ)
{
    // The size counts the terminating NUL: "ab" is (2 + 1) * 2 = 6 bytes. For a multi-string this
    // NUL is the one that closes the list.
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(char16_t)));
}

LONG setDword(HKEY key, const char16_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

DWORD readDword(HKEY key, const char16_t* name, DWORD fallback)
{
    DWORD value = 0, type = 0, size = sizeof value;
    // A value of another type or size counts as absent: a REG_SZ "Start" gives the fallback.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return fallback;
    return value;
}

// REG_MULTI_SZ: each text with its NUL, and one more NUL at the end.
std::u16string multiString(const std::vector<std::u16string>& texts)
{
    std::u16string data;
    for (const auto& text : texts) {
        data += text;
        data += u'\0';
    }
    return data; // setString adds the closing NUL
}

std::vector<std::u16string> readMultiString(HKEY key, const char16_t* name)
{
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only learns the size in bytes.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return {};
    std::u16string data(size / sizeof(char16_t), u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return {};
    std::vector<std::u16string> texts;
    size_t start = 0;
    // "a\0b\0\0" gives "a" (i = 1), then "b" (i = 3), and stops at i = 4, where i equals start. A
    // last text without its own NUL is not taken.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != u'\0')
            continue;
        if (i == start)
            break; // the empty text that ends the list
        texts.emplace_back(data, start, i - start);
        start = i + 1;
    }
    return texts;
}

} // namespace

std::u16string serviceKeyPath(std::u16string_view name)
{
    return u"System\\CurrentControlSet\\Services\\" + std::u16string(name);
}

LONG createServiceRecord(const ServiceRecord& record)
{
    // A separator in the name would make the path reach a different key, for example one below
    // another service's key.
    if (record.name.empty() || record.name.find_first_of(u"\\/") != std::u16string::npos)
        return ERROR_INVALID_PARAMETER;
    KeyCloser key;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, serviceKeyPath(record.name).c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key.key, &disposition);
    if (rc != ERROR_SUCCESS)
        return rc;
    // An existing key is left as it is, values included.
    if (disposition != REG_CREATED_NEW_KEY)
        return ERROR_SERVICE_EXISTS;
    const std::u16string display = record.displayName.empty() ? record.name : record.displayName;
    // All six values are written before the loop looks at the results, so a failure does not stop
    // the later writes. rc keeps the code of the last failure.
    for (LONG step : {setDword(key.key, u"Type", record.type), setDword(key.key, u"Start", record.startType),
                      setDword(key.key, u"ErrorControl", record.errorControl),
                      setString(key.key, u"ImagePath", record.imagePath, REG_EXPAND_SZ),
                      setString(key.key, u"DisplayName", display),
                      setString(key.key, u"ObjectName", record.objectName)}) {
        if (step != ERROR_SUCCESS)
            rc = step;
    }
    // DependOnService is written only when the service has dependencies and every earlier value
    // was written.
    if (rc == ERROR_SUCCESS && !record.dependencies.empty())
        rc = setString(key.key, u"DependOnService", multiString(record.dependencies), REG_MULTI_SZ);
    if (rc != ERROR_SUCCESS) {
        // A half-written record would make the service look installed.
        RegCloseKey(key.key);
        key.key = nullptr;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKeyPath(record.name).c_str());
    }
    return rc;
}

LONG readServiceRecord(std::u16string_view name, ServiceRecord& record)
{
    KeyCloser key;
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str(), 0, KEY_READ, &key.key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS)
        return rc;
    // After the reset, a value that is absent does not keep the caller's old content.
    record = ServiceRecord{};
    record.name = std::u16string(name);
    record.type = readDword(key.key, u"Type", 0);
    record.startType = readDword(key.key, u"Start", 0);
    record.errorControl = readDword(key.key, u"ErrorControl", 0);
    readStringValue(key.key, u"ImagePath", record.imagePath);
    readStringValue(key.key, u"DisplayName", record.displayName);
    readStringValue(key.key, u"ObjectName", record.objectName);
    record.dependencies = readMultiString(key.key, u"DependOnService");
    return ERROR_SUCCESS;
}

LONG deleteServiceRecord(std::u16string_view name)
{
    const LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str());
    // A missing key gives the same code that readServiceRecord returns for it.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}
