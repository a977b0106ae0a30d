// PDF string syntax: literal "(...)" and hexadecimal "<...>" strings to bytes and text, and back.
#pragma once

#include <string>
#include <string_view>

namespace PdfString {

// The bytes of a hexadecimal string "<...>": pairs of digits, white space skipped, an odd last digit
// completed with "0". Throws Ex when the "<" or the ">" is missing.
std::string parseHex(std::string_view text);

// The bytes of a string token (literal or hexadecimal, with its delimiters). Literal escapes follow
// ISO 32000-1 7.3.4.2: \n \r \t \b \f \( \) \\, up to three octal digits, a backslash before an end
// of line (CR, LF or CR LF) continues the line, and before any other byte is dropped alone. An end of
// line inside the string reads as one LF. Empty for a token of one byte or less, and for a token that
// is neither kind.
std::string decode(std::string_view token);

// The text of a string token: UTF-16BE after a FE FF mark, UTF-8 after EF BB BF, else single bytes
// read as Windows-1252.
std::u16string toWide(std::string_view token);

// A literal "(...)" for the bytes, escaping \b \t \n \f \r ( ) and backslash; other bytes as they are.
std::string encodeLiteral(std::string_view bytes);

// String syntax for text: when every unit is below 256, a Windows-1252 literal; otherwise
// "<feff" + four lower-case hex digits per UTF-16 unit (CR and LF dropped) + ">".
std::string fromWide(std::u16string_view text);

} // namespace PdfString

// "<" + two lower-case hex digits per byte + ">".
std::string bytesToHexString(std::string_view bytes);
// The value of two hex digits (either case).
unsigned char hexPairValue(char high, char low) noexcept;
