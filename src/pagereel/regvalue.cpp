/*
 * Reads a value in two queries: the first learns its type and size, and the second fills a buffer
 * of that size. The string helpers cut the UTF-16 data at its first NUL.
 */
#include "pagereel/regvalue.h"

#include <algorithm>
#include <cstring>

std::optional<RegistryValue> readRegistryValue(HKEY key, const char16_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (!key || RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    RegistryValue value{type, std::string(size, '\0')};
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.bytes.data()), &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    value.type = type;
    // The second query may report fewer bytes than the first, so the data is trimmed to what was
    // written.
    value.bytes.resize(std::min<size_t>(size, value.bytes.size()));
    return value;
}

std::u16string registryText(const RegistryValue& value)
{
    // An odd byte count drops the last byte: 7 bytes give 3 characters.
    std::u16string text(value.bytes.size() / 2, u'\0');
    std::memcpy(text.data(), value.bytes.data(), text.size() * 2);
    return text.substr(0, text.find(u'\0'));
}

std::optional<std::u16string> readRegistryString(HKEY key, const char16_t* name)
{
    const std::optional<RegistryValue> value = readRegistryValue(key, name);
    // Values of any other type, such as REG_DWORD, give nothing.
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return std::nullopt;
    return registryText(*value);
}
