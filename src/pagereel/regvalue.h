// Reading one registry value of an open key, whatever its size.
#pragma once

#include "platform/registry/registry.h"

#include <optional>
#include <string>

struct RegistryValue {
    DWORD type = REG_NONE;
    std::string bytes;
};

// The value's type and data; empty when the key is null or the value cannot be read.
std::optional<RegistryValue> readRegistryValue(HKEY key, const char16_t* name);
// A REG_SZ or REG_EXPAND_SZ value up to its first NUL; empty for a value of another type.
std::optional<std::u16string> readRegistryString(HKEY key, const char16_t* name);
// The text of a string value's data, up to its first NUL.
std::u16string registryText(const RegistryValue& value);
