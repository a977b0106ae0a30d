// LZWDecode (ISO 32000-1 7.4.4): variable-width codes of 9 to 12 bits, most significant bit first,
// 256 clears the table and 257 ends the data.
#pragma once

#include "pdflib/filters/growbuffer.h"

#include <cstdint>

class LzwDecoder {
public:
    // earlyChange: /EarlyChange, 1 by default (the code width grows one code early).
    explicit LzwDecoder(bool earlyChange = true) noexcept
        : earlyChange_(earlyChange ? 1 : 0)
    {
    }

    // Appends the decoded bytes to `out`. True at the end code or at the end of the input. False for
    // a corrupt code (one above the code being defined, or the code being defined with no string
    // before it) and when `out` passes its limit. A table growing past 4096 entries throws Ex
    // "Exceeded maximum encoding in LZW" (stem "lzwdecode").
    bool decode(const unsigned char* data, int length, GrowBuffer& out);

private:
    struct Entry {
        uint16_t prefix;
        unsigned char suffix;
    };
    static constexpr int kTableSize = 4097;

    void clearTable() noexcept;
    // The next code, or -1 when the input ends first.
    int readCode() noexcept;
    // Appends the string of `code` to out; its first byte goes to `first`. False for a broken chain
    // or a full output.
    bool writeString(int code, GrowBuffer& out, int& first);
    void addEntry(int prefix, int suffix);

    const unsigned char* input_ = nullptr;
    int length_ = 0;
    int position_ = 0;
    uint32_t accumulator_ = 0;
    int bits_ = 0;
    int codeWidth_ = 9;
    int nextCode_ = 258;
    bool firstAfterClear_ = true;
    int earlyChange_ = 1;
    Entry table_[kTableSize] = {};
    GrowBuffer scratch_;
};
