/*
 * Formats reals through std::to_chars and parses integer and decimal prefixes by hand, taking the
 * sign before the digits, so neither depends on the locale.
 */
#include "base/numbers.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace {

std::string fixed(double value, int decimals)
{
    if (!std::isfinite(value))
        value = 0;
    // 400 bytes hold any finite double in fixed notation with four decimals, because the largest
    // has 309 integer digits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

} // namespace

std::string formatReal(double value)
{
    std::string s = fixed(value, 4);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.')
            s.pop_back();
    }
    return s;
}

std::string formatFixed3(double value)
{
    return fixed(value, 3);
}

int parseIntPrefix(std::string_view text) noexcept
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Clamping at INT_MAX + 1 lets "-2147483648" come out as INT_MIN while a longer digit run
        // cannot overflow v; a positive value that large is cut back to INT_MAX below.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

double parseDecimal(std::string_view text) noexcept
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    double v = 0;
    // from_chars rejects a leading '+', so the sign is taken above and only the digits are parsed
    // here; for "-.5" it reads ".5" and the result is negated.
    const auto r = std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc())
        return 0;
    return negative ? -v : v;
}
