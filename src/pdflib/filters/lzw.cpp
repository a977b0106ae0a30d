/*
 * Decodes LZW data. readCode takes codes most significant bit first from a bit accumulator. decode
 * tells clear, end, known and being-defined codes apart. writeString expands a code by walking its
 * prefix chain into a scratch buffer and then copies it into the output in reverse. addEntry
 * stores the previous code plus a first byte and widens the codes. The table is reset by
 * clearTable, and the previous code drives each new entry.
 */
#include "pdflib/filters/lzw.h"

#include "base/ex.h"

namespace {
constexpr const char* kSrc = "lzwdecode";
constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirstFree = 258;
} // namespace

void LzwDecoder::clearTable() noexcept
{
    codeWidth_ = 9;
    nextCode_ = kFirstFree;
    firstAfterClear_ = true;
}

int LzwDecoder::readCode() noexcept
{
    while (bits_ < codeWidth_) {
        if (position_ >= length_)
            return -1;
        // Bytes enter at the low end and codes are read from the top. At 9 bits, two bytes give 16
        // bits: the code is the top 9, and 7 bits wait.
        accumulator_ = (accumulator_ << 8) | input_[position_++];
        bits_ += 8;
    }
    bits_ -= codeWidth_;
    return static_cast<int>((accumulator_ >> bits_) & ((1u << codeWidth_) - 1u));
}

bool LzwDecoder::writeString(int code, GrowBuffer& out, int& first)
{
    // Every entry's prefix was defined before it, so the walk goes strictly down and ends within
    // the table's size; the bound only guards that invariant.
    scratch_.setLength(0);
    int steps = 0;
    while (code >= kFirstFree) {
        // Suffixes are collected last to first, so they are copied out in reverse.
        if (++steps > kTableSize || !scratch_.push(table_[code].suffix))
            return false;
        code = table_[code].prefix;
    }
    // A chain rooted at 256 or 257 has no string.
    if (code >= kClear)
        return false;
    first = code;
    if (!out.push(static_cast<unsigned char>(code)))
        return false;
    const unsigned char* s = scratch_.data();
    for (int i = scratch_.length() - 1; i >= 0; --i)
        if (!out.push(s[i]))
            return false;
    return true;
}

void LzwDecoder::addEntry(int prefix, int suffix)
{
    if (nextCode_ > kTableSize - 1)
        throw Ex(kSrc, __LINE__, "Exceeded maximum encoding in LZW");
    table_[nextCode_] = {static_cast<uint16_t>(prefix), static_cast<unsigned char>(suffix)};
    ++nextCode_;
    // With earlyChange 1, reaching code 511 widens codes to 10 bits (511 + 1 >= 512); without it,
    // widening waits for 512. The width stops at 12.
    if (codeWidth_ < 12 && nextCode_ + earlyChange_ >= (1 << codeWidth_))
        ++codeWidth_;
}

bool LzwDecoder::decode(const unsigned char* data, int length, GrowBuffer& out)
{
    input_ = data;
    length_ = length;
    position_ = 0;
    accumulator_ = 0;
    bits_ = 0;
    clearTable();
    int previous = 0;
    for (;;) {
        const int code = readCode();
        if (code < 0 || code == kEnd)
            return true;
        if (code == kClear) {
            clearTable();
            continue;
        }
        int first = 0;
        if (code < nextCode_) {
            if (!writeString(code, out, first))
                return false;
        } else if (code == nextCode_ && !firstAfterClear_) {
            // The string being defined: the previous string and its own first byte.
            if (!writeString(previous, out, first) || !out.push(static_cast<unsigned char>(first)))
                return false;
        } else {
            return false;
        }
        // The first code after a clear only starts a string and adds no entry.
        if (firstAfterClear_)
            firstAfterClear_ = false;
        else
            addEntry(previous, first);
        previous = code;
    }
}
