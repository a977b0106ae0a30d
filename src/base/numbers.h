// Numbers in PDF syntax, written and read without regard to the locale.
#pragma once

#include <string>
#include <string_view>

// "%.4f" with trailing zeros removed, then a trailing "." (2.5 -> "2.5", 3.0 -> "3", 0.00001 -> "0",
// -0.00001 -> "-0"). A value that is not finite is written "0": PDF has no such number.
std::string formatReal(double value);

// "%.3f": the form of reals the engine creates (612 -> "612.000").
std::string formatFixed3(double value);

// The integer at the start of `text`: an optional "+" or "-", then decimal digits up to the first
// other byte. Saturates at the int range instead of overflowing.
int parseIntPrefix(std::string_view text) noexcept;

// A decimal number ("12", "-.5", "+3.25") read from the start of `text`; 0 when there is none.
double parseDecimal(std::string_view text) noexcept;
