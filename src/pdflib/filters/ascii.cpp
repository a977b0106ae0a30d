/*
 * Decodes ASCII85 and ASCIIHex text into bytes appended to a GrowBuffer. Each decoder walks its
 * input once, skips its own set of white-space bytes and stops at its end marker, after which the
 * buffer is shrunk to fit. Input that ends before the marker throws.
 */
#include "pdflib/filters/ascii.h"

#include "base/ex.h"
#include "base/text.h"

#include <cstdint>

namespace {

constexpr const char* kSrc = "streamdict";

// Unlike isHexSpace, this set also skips backspace (8) and DEL (127).
bool isAscii85Space(unsigned char c) noexcept
{
    return c == 0 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 127;
}

bool isHexSpace(unsigned char c) noexcept
{
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}


// Writes the top "bytes" bytes of v, most significant first: with bytes 2, v 0x11223344 gives 0x11
// and 0x22. Returns false when the buffer refuses a byte.
bool pushWord(GrowBuffer& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        if (!out.push(static_cast<unsigned char>(v >> (24 - 8 * i))))
            return false;
    return true;
}

// kPow85[k] is 85 to the k; 85^4 is 52200625, which fits in 32 bits.
constexpr uint32_t kPow85[5] = {1, 85, 85 * 85, 85 * 85 * 85, 85u * 85 * 85 * 85};

} // namespace

bool ascii85Decode(const unsigned char* data, int length, GrowBuffer& out)
{
    // A group above 2^32 - 1 is malformed; like most readers we keep its low 32 bits.
    uint32_t group = 0;
    // The digits gathered in the current group, from 0 to 4.
    int count = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        if (isAscii85Space(c))
            continue;
        if (c == 'z') {
            // "z" stands for four zero bytes and is only allowed between groups.
            if (count != 0)
                throw Ex(kSrc, __LINE__, "z inside ascii85 5-tuple");
            if (!pushWord(out, 0, 4))
                return false;
            continue;
        }
        // Nothing after "~>" is read. A single leftover digit yields no byte.
        if (c == '~') {
            if (i + 1 >= length || data[i + 1] != '>')
                throw Ex(kSrc, __LINE__, "~ without > in ascii85 section\n");
            // A partial group stands for its digits followed by "u"s; adding 85^(5 - n) rounds it
            // up the same way, and its first n - 1 bytes are the data.
            if (count >= 2 && !pushWord(out, group + kPow85[5 - count], count - 1))
                return false;
            out.shrinkToFit();
            return true;
        }
        if (c < '!' || c > 'u')
            throw Ex(kSrc, __LINE__, "bad character in ascii85 decode");
        // The first digit of a group weighs 85^4 and the last weighs 1: "!!!!#" gives group 2,
        // that is bytes 00 00 00 02.
        group += static_cast<uint32_t>(c - '!') * kPow85[4 - count];
        if (++count == 5) {
            if (!pushWord(out, group, 4))
                return false;
            group = 0;
            count = 0;
        }
    }
    throw Ex(kSrc, __LINE__, "Missing end marker inside ascii85 section");
}

bool asciiHexDecode(const unsigned char* data, int length, GrowBuffer& out)
{
    // -1 means no high digit is waiting for its low one.
    int high = -1;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        if (isHexSpace(c))
            continue;
        if (c == '>') {
            // An odd digit count pads the last digit with 0: "A>" gives 0xA0.
            if (high >= 0 && !out.push(static_cast<unsigned char>(high << 4)))
                return false;
            out.shrinkToFit();
            return true;
        }
        const int v = hexDigitValue(c);
        if (v < 0)
            throw Ex(kSrc, __LINE__, "bad character in asciihex5 decode");
        if (high < 0) {
            high = v;
        } else {
            if (!out.push(static_cast<unsigned char>(high << 4 | v)))
                return false;
            high = -1;
        }
    }
    // Reached only when the data ends before ">".
    throw Ex(kSrc, __LINE__, "EOF inside asciiHex section");
}
