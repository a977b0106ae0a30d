// LzwDecoder on hand-made code sequences: the edge cases and the corrupt inputs. Real encoder
// output is covered by the fixtures.
#include "base/ex.h"
#include "filtertest.h"
#include "pdflib/filters/lzw.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Packs codes most significant bit first at the widths the decoder will expect (early change).
std::string pack(const std::vector<int>& codes)
{
    // acc holds code bits not yet written out and bits counts them; next is the table entry the
    // decoder will define next, and first marks a code that follows a clear or the start and so
    // defines no entry.
    std::string out;
    unsigned long long acc = 0;
    int bits = 0;
    int width = 9;
    int next = 258;
    bool first = true;
    for (int code : codes) {
        acc = (acc << width) | static_cast<unsigned>(code);
        bits += width;
        // Whole bytes are taken from the top of the pending bits, so codes run across byte edges
        // most significant bit first.
        while (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
        if (code == 256) {
            width = 9;
            next = 258;
            first = true;
        } else if (code != 257 && !first && next <= 4096) {
            ++next;
            if (width < 12 && next + 1 >= (1 << width))
                ++width;
        } else {
            first = false;
        }
    }
    // Leftover bits go to the top of a last byte, with zero bits below them.
    if (bits > 0)
        out += static_cast<char>((acc << (8 - bits)) & 0xFF);
    return out;
}

struct Result {
    bool ok;
    std::string bytes;
};

Result run(const std::vector<int>& codes)
{
    const std::string data = pack(codes);
    GrowBuffer out;
    LzwDecoder decoder;
    const bool ok = decoder.decode(ft::bytesOf(data), static_cast<int>(data.size()), out);
    return {ok, std::string(out.view())};
}

} // namespace

TEST(LzwDecoder, CodeSequences)
{
    // Each row gives whether decode succeeds and the bytes written even on failure; in the first
    // row 'b' defines 258 = "ab" and 258 defines 259 = "ba", so a, b, ab, ba give "ababba".
    const struct {
        const char* what;
        std::vector<int> codes;
        bool ok;
        std::string bytes;
    } rows[] = {
        {"table entries", {256, 'a', 'b', 258, 259, 257}, true, "ababba"},
        {"the code being defined", {256, 'a', 258, 257}, true, "aaa"},
        {"no leading clear", {'x', 'y', 258, 257}, true, "xyxy"},
        {"the end code stops before trailing codes", {'a', 257, 'b', 'c'}, true, "a"},
        {"the input ends without an end code", {'a', 'b', 'c'}, true, "abc"},
        {"a clear forgets the table", {'a', 'b', 256, 'c', 258, 257}, true, "abccc"},
        {"a code above the one being defined", {256, 'a', 300, 257}, false, "a"},
        {"a clear then the code being defined", {'a', 'b', 256, 258}, false, "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Result r = run(row.codes);
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_EQ(r.bytes, row.bytes);
    }
}

TEST(LzwDecoder, TableOverflowThrows)
{
    // Literals only, never a clear: entries 258..4096 fill the table and the next one overflows.
    std::vector<int> codes(4096 - 258 + 3, 'q');
    const std::string data = pack(codes);
    GrowBuffer out;
    LzwDecoder decoder;
    try {
        decoder.decode(ft::bytesOf(data), static_cast<int>(data.size()), out);
        FAIL() << "no overflow";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Exceeded maximum encoding in LZW");
        EXPECT_STREQ(e.file(), "lzwdecode");
    }
}

TEST(LzwDecoder, OutputStopsAtTheLimit)
{
    // Each code is the one being defined: 258 is "aa", 259 "aaa", up to 263 of 7 bytes, so 1 + 2 +
    // ... + 7 = 28 bytes, over the 20-byte limit.
    const std::string data = pack({'a', 258, 259, 260, 261, 262, 263, 257}); // 28 bytes of "a"
    GrowBuffer out(20);
    LzwDecoder decoder;
    EXPECT_FALSE(decoder.decode(ft::bytesOf(data), static_cast<int>(data.size()), out));
    EXPECT_TRUE(out.overLimit());
    EXPECT_LE(out.length(), 20);
}
