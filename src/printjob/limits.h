// The limits print-job control holds its texts and tables to. Each is fixed by the hand-shake with
// the printer side or by a Windows buffer, so none is a setting.
#pragma once

#include <cstddef>

// The last-error text holds at most this many bytes (UTF-8), the rest of a longer message is cut.
inline constexpr size_t kLastErrorTextMax = 1499;

// The longest registry path of a product printer's key (a Windows path buffer less its NUL): a
// longer one is never created.
inline constexpr size_t kMaxPrinterKeyPath = 259;

// The most name/value pairs one printer's settings table holds.
inline constexpr size_t kMaxPrinterSettings = 190;
