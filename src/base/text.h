// Text helpers: printf into strings, and the conversions between the three encodings the system uses
// (UTF-16 wide text, UTF-8 narrow text, Windows-1252 single-byte text for PDF content).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#define RQ_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// printf into a string of at most 1,499 bytes; longer output is cut (at a character boundary).
std::string formatString(const char* format, ...) RQ_PRINTF(1, 2);
std::string vformatString(const char* format, va_list args);

// printf into a string of any length.
std::string formatText(const char* format, ...) RQ_PRINTF(1, 2);
std::string vformatText(const char* format, va_list args);

// printf of UTF-8 text, returned as wide text.
std::u16string formatWString(const char* format, ...) RQ_PRINTF(1, 2);

// The engine's step trace: it writes nothing, but keeps its callers' formats checked.
inline void dtrace(const char* format, ...) RQ_PRINTF(1, 2);
inline void dtrace(const char*, ...) {}

// UTF-16 to UTF-8 and back. Invalid input (a lone surrogate, a broken byte sequence) becomes U+FFFD;
// neither ever throws.
std::string toNarrow(std::u16string_view wide);
std::u16string toWide(std::string_view utf8);

// Windows-1252: a character the table cannot hold becomes "?".
std::string toWinAnsi(std::u16string_view wide);
std::u16string fromWinAnsi(std::string_view bytes);

// The value of a hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(int c) noexcept;
// Bytes as hexadecimal, two digits a byte, upper or lower case.
std::string toHex(const void* bytes, size_t size, bool upperCase);

// The file URL of an absolute path: every byte but ASCII letters, digits, "/" and "-._~" escaped, so
// a name with a blank, "#", "?" or "%" names that file and not a fragment or a query.
std::string fileUrlFromPath(std::string_view path);

// One word for a POSIX shell (or anything that splits a line as one does, like D-Bus's Exec=):
// single-quoted, an inner "'" written as '\''.
std::string shellQuoted(std::string_view word);

// Case-insensitive comparison as Windows compares names: the letters of ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic fold to their capitals; every other character compares exactly.
char16_t upperCaseUnit(char16_t c) noexcept;
bool equalsNoCase(std::u16string_view a, std::u16string_view b) noexcept;
// Narrow text compares its ASCII letters without regard to case, every other byte exactly.
bool equalsNoCase(std::string_view a, std::string_view b) noexcept;

// The text with A-Z turned into a-z and every other unit as it is (the folding of option names, URL
// schemes, extensions and other ASCII keywords).
std::string asciiLower(std::string_view text);
std::u16string asciiLower(std::u16string_view text);

// Appends the pieces of `text` between `delimiter`s to `out`. An empty piece between two delimiters
// is kept only when skipEmpty is false; an empty piece after the last delimiter never is.
void splitString(std::string_view text, char delimiter, std::vector<std::string>& out, bool skipEmpty);
void splitString(std::u16string_view text, char16_t delimiter, std::vector<std::u16string>& out, bool skipEmpty);

// The major version of the Windows the system presents itself as (named objects carry the "Local\"
// prefix from version 5 on).
int osMajorVersion() noexcept;
