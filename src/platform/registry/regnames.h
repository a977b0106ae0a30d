// Registry names: the case folding that makes them case-insensitive, and key path splitting.
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace registry {

// The upper-case form used to compare names: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters fold; other characters compare exactly.
std::u16string foldName(std::u16string_view name);

// Splits a "\"-separated key path into its names. A trailing "\" is ignored; an empty path gives no
// names. Returns ERROR_BAD_PATHNAME for a leading "\" or an empty name between two, and
// ERROR_INVALID_PARAMETER for a name longer than REG_MAX_KEY_NAME.
LONG splitKeyPath(std::u16string_view path, std::vector<std::u16string>& names);

std::u16string_view nullToEmpty(const char16_t* text) noexcept;

} // namespace registry
