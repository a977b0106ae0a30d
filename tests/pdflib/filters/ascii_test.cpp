// ASCII85 and ASCIIHex: decodes (expected values from Python's base64.a85encode) and the exact
// errors.
#include "base/ex.h"
#include "filtertest.h"
#include "pdflib/filters/ascii.h"

#include <gtest/gtest.h>

namespace {

using Decoder = bool (*)(const unsigned char*, int, GrowBuffer&);

// Decodes text that must succeed and returns the output.
std::string decodeWith(Decoder decoder, std::string_view text)
{
    GrowBuffer out;
    EXPECT_TRUE(decoder(ft::bytesOf(text), static_cast<int>(text.size()), out));
    return std::string(out.view());
}

// Returns the message of the Ex a decoder throws, after checking it names "streamdict" as its
// file; "no error" when nothing is thrown. The decoder's return value is ignored.
std::string errorOf(Decoder decoder, std::string_view text)
{
    GrowBuffer out;
    try {
        decoder(ft::bytesOf(text), static_cast<int>(text.size()), out);
    } catch (const Ex& e) {
        EXPECT_STREQ(e.file(), "streamdict");
        return e.message();
    }
    return "no error";
}

} // namespace

TEST(Ascii85, Decodes)
{
    const struct {
        std::string_view text;
        std::string_view plain;
    } rows[] = {
        {"87cURD]i,\"Ebo7~>", "Hello World"},
        {"5l~>", "A"},                     // two characters of a group give one byte
        {"5sb~>", "AB"},
        {"5sdp~>", "ABC"},
        {"5~>", ""},                       // a single pending character is dropped
        {"z~>", std::string_view("\0\0\0\0", 4)},
        {"@:E_WzAH~>", std::string_view("abcd\0\0\0\0e", 9)},
        {std::string_view("5\0s\bd\tp\n\f\r \x7f~>", 14), "ABC"}, // white space of every kind
        {"~>", ""},
    };
    // SCOPED_TRACE shows which encoded text failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(decodeWith(ascii85Decode, row.text), row.plain);
    }
}

// Messages are compared exactly, including the trailing line feed of the "~ without >" message.
TEST(Ascii85, Errors)
{
    EXPECT_EQ(errorOf(ascii85Decode, "5sz~>"), "z inside ascii85 5-tuple");
    EXPECT_EQ(errorOf(ascii85Decode, "5s~ >"), "~ without > in ascii85 section\n");
    EXPECT_EQ(errorOf(ascii85Decode, "5s~"), "~ without > in ascii85 section\n");
    EXPECT_EQ(errorOf(ascii85Decode, "5sv~>"), "bad character in ascii85 decode");
    EXPECT_EQ(errorOf(ascii85Decode, "5s{~>"), "bad character in ascii85 decode");
    // Both empty input and data without "~>" fail for the missing end marker.
    EXPECT_EQ(errorOf(ascii85Decode, ""), "Missing end marker inside ascii85 section");
    EXPECT_EQ(errorOf(ascii85Decode, "87cURD]i"), "Missing end marker inside ascii85 section");
}

TEST(AsciiHex, Decodes)
{
    const struct {
        std::string_view text;
        std::string_view plain;
    } rows[] = {
        {"41 4>", "\x41\x40"},             // an odd last digit is completed with 0
        {"48656c6C6F>trailing", "Hello"},  // ">" ends the data
        {std::string_view("4\0" "1\t\n\f\r 42>", 11), "AB"},
        {">", ""},
    };
    // A stray ">" ends the data, so "trailing" after it is never read.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(decodeWith(asciiHexDecode, row.text), row.plain);
    }
}

TEST(AsciiHex, Errors)
{
    EXPECT_EQ(errorOf(asciiHexDecode, "41g>"), "bad character in asciihex5 decode");
    EXPECT_EQ(errorOf(asciiHexDecode, "41\x0b>"), "bad character in asciihex5 decode"); // VT is not white space here
    // Without ">" the data runs out first, whether it holds digits or nothing at all.
    EXPECT_EQ(errorOf(asciiHexDecode, "4142"), "EOF inside asciiHex section");
    EXPECT_EQ(errorOf(asciiHexDecode, ""), "EOF inside asciiHex section");
}
