/*
 * Converts between PDF string tokens and bytes or UTF-16 text. decode strips a literal token's
 * delimiters and undoes its escapes, or hands a hexadecimal token to parseHex. toWide decodes
 * first and then picks UTF-16BE, UTF-8 or Windows-1252 by the leading bytes. fromWide,
 * encodeLiteral and bytesToHexString write the other way.
 */
#include "pdflib/model/pdfstring.h"

#include "base/ex.h"
#include "base/instream.h"
#include "base/text.h"

namespace {

constexpr const char* kSrc = "tok";

// Any byte that is not a hex letter counts by its distance from '0', as the original reader did;
// for digits this is their value.
int hexDigit(char c) noexcept
{
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The mask keeps every result in 0..15, so a stray 'g' (55 above '0') counts as 7.
    return (c - '0') & 0x0F;
}

} // namespace

unsigned char hexPairValue(char high, char low) noexcept
{
    // Both digits are in 0..15, so the sum never exceeds 255: 'F','f' gives 255.
    return static_cast<unsigned char>(hexDigit(high) * 16 + hexDigit(low));
}

std::string PdfString::parseHex(std::string_view text)
{
    if (text.empty() || text[0] != '<')
        throw Ex(kSrc, __LINE__, "expecting '<' at start of string");
    const size_t close = text.find('>', 1);
    if (close == std::string_view::npos)
        throw Ex(kSrc, __LINE__, "could not find trailing '>' in string");
    std::string out;
    // Each two characters between the delimiters make one byte at most.
    out.reserve(close / 2);
    // -1 means no first digit is waiting for its partner.
    int pending = -1;
    for (size_t i = 1; i < close; ++i) {
        const char c = text[i];
        // White space may stand anywhere, also between the two digits of a pair.
        if (isPdfWhiteSpace(static_cast<unsigned char>(c)))
            continue;
        if (pending < 0) {
            pending = hexDigit(c);
        } else {
            out += static_cast<char>(pending * 16 + hexDigit(c));
            pending = -1;
        }
    }
    // A lone last digit is the high half: "<7>" gives the byte 0x70.
    if (pending >= 0)
        out += static_cast<char>(pending * 16);
    return out;
}

std::string PdfString::decode(std::string_view token)
{
    if (token.size() <= 1)
        return {};
    if (token[0] == '<')
        return parseHex(token);
    if (token[0] != '(')
        return {};
    // The last byte is dropped as the closing parenthesis without being checked: "(ab)" gives
    // "ab".
    const std::string_view body = token.substr(1, token.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // A bare CR or a CR LF pair in the string body becomes one LF.
        if (c == '\r') {
            out += '\n';
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= body.size())
            break; // a backslash just before the closing parenthesis ends the string
        const char e = body[i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case '(': out += '('; break;
        case ')': out += ')'; break;
        case '\\': out += '\\'; break;
        case '\r':
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
            break;
        case '\n': break;
        default:
            if (e >= '0' && e <= '7') {
                int v = 0;
                size_t n = 0;
                // Reads at most three octal digits and stops at the first other byte: "\101" gives
                // 65, and "\0101" gives 8 followed by a literal '1'.
                while (n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
                    v = v * 8 + (body[i] - '0');
                    ++i;
                    ++n;
                }
                // Steps back so that the for loop's increment lands on the byte right after the
                // digits.
                --i;
                // For example "\777" is 511, stored as 255.
                out += static_cast<char>(v & 0xFF); // high-order overflow is ignored
            } else {
                out += e; // an unknown escape: only the backslash goes
            }
        }
    }
    return out;
}

std::u16string PdfString::toWide(std::string_view token)
{
    if (token.size() <= 1)
        return {};
    const std::string bytes = decode(token);
    // After the FE FF mark the bytes are read in big-endian pairs: FE FF 00 41 gives u"A".
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
        std::u16string out;
        for (size_t i = 2; i < bytes.size(); i += 2) {
            const unsigned hi = static_cast<unsigned char>(bytes[i]);
            // An odd trailing byte becomes a high byte with a zero low byte.
            const unsigned lo = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            out += static_cast<char16_t>(hi << 8 | lo);
        }
        return out;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return ::toWide(std::string_view(bytes).substr(3));
    return fromWinAnsi(bytes);
}

std::string PdfString::encodeLiteral(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '(';
    for (char c : bytes) {
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '(': out += "\\("; break;
        case ')': out += "\\)"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    out += ')';
    return out;
}

std::string PdfString::fromWide(std::u16string_view text)
{
    // A single unit of 256 or above forces the hexadecimal UTF-16 form for the whole text.
    bool wide = false;
    for (char16_t u : text)
        if (u >= 256)
            wide = true;
    if (!wide)
        return encodeLiteral(toWinAnsi(text));
    static const char digits[] = "0123456789abcdef";
    std::string out = "<feff";
    for (char16_t u : text) {
        if (u == u'\r' || u == u'\n')
            continue;
        // Four digits per unit, high nibble first: U+20AC is written "20ac".
        for (int shift = 12; shift >= 0; shift -= 4)
            out += digits[(u >> shift) & 0xF];
    }
    out += '>';
    return out;
}

std::string bytesToHexString(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 2);
    out += '<';
    for (unsigned char b : bytes) {
        // The byte is unsigned here, so b >> 4 always stays within 0..15.
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    out += '>';
    return out;
}
