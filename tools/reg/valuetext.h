// Registry values as the text rqreg shows, reads and exports.
#pragma once

#include "platform/registry/registry.h"

#include <optional>
#include <string>
#include <vector>

struct RegValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// "REG_SZ" and so on; REG_NONE for an unknown name. typeName gives "REG_<number>" for unknown types.
std::optional<DWORD> typeFromName(const std::string& name);
std::string typeName(DWORD type);

// The data as `rqreg query` shows it: strings without their NUL, REG_MULTI_SZ parts joined by "\0",
// numbers as 0x hex, other types as upper-case hex bytes.
std::string displayData(const RegValue& value);

// Data given to `rqreg add /d` for a type; nullopt when it cannot be read as that type. REG_MULTI_SZ
// parts are split at `separator`.
std::optional<std::vector<BYTE>> parseData(DWORD type, const std::string& text, const std::string& separator);

// One value line of a .reg export ("name"=... or @=...), without the line break.
std::string exportLine(const RegValue& value);
