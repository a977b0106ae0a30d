/*
 * Formats printf output into strings and converts text between UTF-16, UTF-8 and Windows-1252,
 * with small helpers for case folding, splitting, hex, file URLs and shell quoting. vformatText
 * does the formatting that the other format functions build on. vformatString cuts its result with
 * cutUtf8, while formatWString converts it to UTF-16 with toWide without cutting it. The UTF
 * conversions replace each invalid unit or broken sequence with one U+FFFD, and the Windows-1252
 * pair shares the cp1252High table for bytes 0x80-0x9F.
 */
#include "base/text.h"

#include <cstdio>

namespace {

constexpr size_t kFormatLimit = 1499;

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
void cutUtf8(std::string& s, size_t limit)
{
    // Only text longer than limit is cut, so s[limit] below always exists.
    if (s.size() <= limit)
        return;
    size_t n = limit;
    // Steps back from the first dropped byte over continuation bytes (10xxxxxx). Example: limit 3
    // on 61 62 C3 A9 21: s[3] is A9, so n becomes 2; s[2] is C3, so only 61 62 remain.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
}

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves undefined map to the control
// characters of the same value, as Windows converts them, so that every byte survives a round trip.
constexpr char16_t cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Example: 0xE9 is below 0x800, so it becomes 0xC0|0x03 = C3 and then 0x80|0x29 = A9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Example: 0x1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give 0xD83D, and its low ten
// bits, 0x200, give 0xDE00.
void appendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

} // namespace

std::string vformatText(const char* format, va_list args)
{
    // vsnprintf consumes the list, so the measuring attempt uses a copy and args stays usable for
    // the second call.
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // Longer output is formatted again with room for the NUL and then trimmed: 300 bytes of output
    // need a 301-byte buffer.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = vformatText(format, args);
    va_end(args);
    return s;
}

std::string vformatString(const char* format, va_list args)
{
    std::string s = vformatText(format, args);
    cutUtf8(s, kFormatLimit);
    return s;
}

std::string formatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = vformatString(format, args);
    va_end(args);
    return s;
}

// Uses vformatText, so unlike formatString the text is not cut to kFormatLimit.
std::u16string formatWString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = vformatText(format, args);
    va_end(args);
    return toWide(s);
}

std::string toNarrow(std::u16string_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // A high surrogate followed by a low one becomes one code point, and both units are
        // consumed: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate
        // becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string toWide(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        int extra;
        char32_t c;
        char32_t min;
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1; c = b & 0x1F; min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2; c = b & 0x0F; min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3; c = b & 0x07; min = 0x10000;
        } else {
            // A stray continuation byte or a lead byte of 0xF8 or above becomes one U+FFFD.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= n || (static_cast<unsigned char>(utf8[i + j]) & 0xC0) != 0x80)
                break;
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
        }
        // Example: E2 82 41 breaks at j = 2, so one U+FFFD is written and decoding resumes at 41.
        if (j <= static_cast<size_t>(extra)) {
            // A broken sequence: one replacement, then resume at the byte that broke it.
            out += u'\uFFFD';
            i += j;
            continue;
        }
        i += j;
        // A complete sequence is still replaced when it is overlong (C0 80 decodes to 0, below its
        // minimum of 0x80), above 0x10FFFF, or a surrogate.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        appendUtf16(out, c);
    }
    return out;
}

std::string toWinAnsi(std::u16string_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
            continue;
        }
        char mapped = '?';
        // A match at index k is byte 0x80 + k; a unit that is not in the table keeps the "?".
        for (int k = 0; k < 32; ++k) {
            if (cp1252High[k] == c) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        }
        // A surrogate pair is one character and so one "?".
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
            ++i;
        out += mapped;
    }
    return out;
}

std::u16string fromWinAnsi(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    // The output has one unit per input byte; only bytes 0x80-0x9F go through the table.
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b >= 0x80 && b <= 0x9F)
            out += cp1252High[b - 0x80];
        else
            out += static_cast<char16_t>(b);
    }
    return out;
}

namespace {

// Appends to out without clearing it. Example: "a,,b," gives "a", "", "b" when skipEmpty is false
// and "a", "b" when it is true; empty text adds nothing.
template <typename Char>
void splitPieces(std::basic_string_view<Char> text, Char delimiter, std::vector<std::basic_string<Char>>& out,
                 bool skipEmpty)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != delimiter)
            continue;
        if (i > start || !skipEmpty)
            out.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size())
        out.emplace_back(text.substr(start));
}

} // namespace

void splitString(std::string_view text, char delimiter, std::vector<std::string>& out, bool skipEmpty)
{
    splitPieces(text, delimiter, out, skipEmpty);
}

void splitString(std::u16string_view text, char16_t delimiter, std::vector<std::u16string>& out, bool skipEmpty)
{
    splitPieces(text, delimiter, out, skipEmpty);
}

int osMajorVersion() noexcept
{
    return 10;
}

char16_t upperCaseUnit(char16_t c) noexcept
{
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) // Latin-1 small letters
        return char16_t(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    // In even-first ranges, clearing bit 0 gives the capital (U+0101 to U+0100); in odd-first
    // ranges, an even unit steps down by one (U+013A to U+0139). The four units tested first are
    // returned unchanged.
    if (c >= 0x100 && c <= 0x17F) { // Latin Extended-A: pairs, odd first from U+0139 to U+0148 and U+0179 on
        const bool oddPairs = (c >= 0x139 && c <= 0x148) || c >= 0x179;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return oddPairs ? ((c & 1) == 0 ? char16_t(c - 1) : c) : char16_t(c & ~1u);
    }
    // U+03C2 is left as it is, so it equals neither U+03C3 nor U+03A3.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) // Greek
        return char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) // Cyrillic
        return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return char16_t(c - 0x50);
    return c;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b) noexcept
{
    // Folding works unit by unit, so surrogates and characters outside the folded ranges compare
    // exactly.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upperCaseUnit(a[i]) != upperCaseUnit(b[i]))
            return false;
    return true;
}

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::u16string asciiLower(std::u16string_view text)
{
    std::u16string lower(text);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

bool equalsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 0x20) : a[i];
        const char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 0x20) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

int hexDigitValue(int c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string fileUrlFromPath(std::string_view path)
{
    std::string url = "file://";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain)
            url += static_cast<char>(c);
        else
            url.append(1, '%').append(toHex(&c, 1, true));
    }
    return url;
}

std::string shellQuoted(std::string_view word)
{
    std::string out = "'";
    // Only the quote is special inside single quotes, so each quote closes the quoting, adds \'
    // and reopens it: it's becomes 'it'\''s'. An empty word gives ''.
    for (const char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string toHex(const void* bytes, size_t size, bool upperCase)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string hex;
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0x3C gives "3C" or "3c".
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}
