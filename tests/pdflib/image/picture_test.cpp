/*
 * Tests that PictureFile decodes BMP, GIF and JPEG fixtures to the pixels of their references,
 * refuses inputs it cannot read, and refuses headers that claim huge sizes before allocating. It
 * also tests that loadSignaturePicture reports failures as Ex. The helpers in the anonymous
 * namespace build byte strings by hand, so header fields can be set to chosen values without
 * fixture files. put16 and put32 patch little-endian fields in place, and bmpHeader and gifScreen
 * assemble minimal files from them. loadsBytes runs loadFromBytes under given InputLimits and
 * keeps only whether it succeeded. Decoded pictures are compared through dibAsPpm and
 * imageDifference, which yields an empty string on a match.
 */
#include "base/text.h"
#include "imagetest.h"
#include "pdflib/filters/filtertest.h"
#include "pdflib/image/picturefile.h"
#include "support/exmessage.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// With no limits given, a default-constructed InputLimits is used; the byte count is narrowed to
// int for loadFromBytes.
bool loadsBytes(const std::string& bytes, const InputLimits& limits = {})
{
    PictureFile picture(limits);
    return picture.loadFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Writes the low byte at `at` and the next byte at at+1; for example, 0x0118 becomes 18 01. Bits
// above 16 are dropped, and the string must already be long enough, because operator[] neither
// checks nor grows it.
void put16(std::string& s, size_t at, unsigned v)
{
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// Byte i is v >> 8i truncated to a char, so 54 is written as 36 00 00 00; like put16, it
// overwrites and never appends.
void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// A BMP with a 40-byte header, no colour table, and `data` as its pixels.
std::string bmpHeader(int width, int height, int bits, uint32_t compression, const std::string& data)
{
    // Holds the 14-byte file header and the 40-byte info header; any field not set below stays
    // zero.
    std::string s(54, '\0');
    s[0] = 'B';
    s[1] = 'M';
    // The total file size, for example 54 + 64 = 118 for the 64-byte body of the 100000 x 100000
    // row.
    put32(s, 2, static_cast<uint32_t>(54 + data.size()));
    // Pixels start right after the headers, since there is no colour table.
    put32(s, 10, 54);
    put32(s, 14, 40);
    // Values are cast to uint32_t, so a negative height is stored in two's complement;
    // RefusesWhatItCannotRead writes -4 the same way to mark a file top-down.
    put32(s, 18, static_cast<uint32_t>(width));
    put32(s, 22, static_cast<uint32_t>(height));
    put16(s, 26, 1);
    put16(s, 28, static_cast<unsigned>(bits));
    // The absurd-size rows pass 0 for plain pixels and 1 for their RLE8 row.
    put32(s, 30, compression);
    return s + data;
}

// A GIF whose logical screen is width x height, holding one 1 x 1 frame.
std::string gifScreen(int width, int height)
{
    std::string s = "GIF89a";
    // Width and height go low byte first, so 8000 (0x1F40) is stored as 40 1F.
    s += {static_cast<char>(width), static_cast<char>(width >> 8), static_cast<char>(height),
          static_cast<char>(height >> 8), '\x80', 0, 0};
    s += std::string("\0\0\0\xff\xff\xff", 6);
    s += std::string("\x2c\0\0\0\0\x01\0\x01\0\0", 10);
    s += std::string("\x02\x02\x44\x01\0\x3b", 6);
    return s;
}

} // namespace

// Each fixture was written by make_fixtures.py from the pixels in its .ppm.
TEST(PictureFile, DecodesEachKindToTheFixturePixels)
{
    struct Row {
        const char* file;
        int bitCount;
    };
    // bitCount is that of the decoded DIB, which need not match the file: bmp16_565.bmp must come
    // out at 24 bits, while bmp16.bmp stays at 16.
    const Row rows[] = {
        {"bmp1.bmp", 1},      {"bmp4.bmp", 4},          {"bmp4_topdown.bmp", 4},   {"bmp8.bmp", 8},
        {"bmp8_core.bmp", 8}, {"bmp16.bmp", 16},        {"bmp16_565.bmp", 24},     {"bmp24.bmp", 24},
        {"bmp24_topdown.bmp", 24}, {"bmp32.bmp", 32},   {"rle8.bmp", 8},           {"rle4.bmp", 4},
        {"simple.gif", 8},    {"interlaced.gif", 8},    {"offset_frame.gif", 8},
    };
    for (const Row& r : rows) {
        const std::string path = imageFixture(r.file);
        // Swaps the text after the last '.' for "ppm"; an empty read means the reference is
        // missing, and the assert stops the comparison with nothing.
        const std::string expected = readFileBytes(path.substr(0, path.rfind('.')) + ".ppm");
        ASSERT_FALSE(expected.empty()) << r.file;
        PictureFile picture;
        ASSERT_TRUE(picture.load(path)) << r.file;
        EXPECT_EQ(picture.dib()->bitCount, r.bitCount) << r.file;
        EXPECT_EQ(imageDifference(expected, dibAsPpm(*picture.dib())), "") << r.file;
        const auto [w, h] = picture.sizeInPixels();
        // Compares only the first ten bytes of a header built from sizeInPixels with those of the
        // reference, so the reported size is checked against the fixture's.
        EXPECT_EQ(ppmOf(w, h, "").substr(0, 10), expected.substr(0, 10)) << r.file;
    }
}

// A stencil paints its 0 bits: whichever order a 1-bit file lists its colours in, 0 is the dark one.
TEST(PictureFile, OneBitPicturesPutTheDarkColourFirst)
{
    PictureFile blackFirst;
    PictureFile whiteFirst;
    ASSERT_TRUE(blackFirst.load(imageFixture("bmp1.bmp")));
    ASSERT_TRUE(whiteFirst.load(imageFixture("bmp1_white_first.bmp")));
    // The three colour entries from index 0 sum to zero in the file that listed white first, so
    // its palette was reordered.
    EXPECT_EQ(whiteFirst.dib()->colors[0] + whiteFirst.dib()->colors[1] + whiteFirst.dib()->colors[2], 0);
    // Its pixels are remapped with the palette, so both files decode to the same image.
    EXPECT_EQ(dibAsPpm(*whiteFirst.dib()), dibAsPpm(*blackFirst.dib()));
    EXPECT_EQ(dibAsPpm(*whiteFirst.dib()), readFileBytes(imageFixture("bmp1_white_first.ppm")));
}

TEST(PictureFile, JpegDecodesAsDjpegDoes)
{
    if (!havePeer("djpeg"))
        GTEST_SKIP() << "djpeg missing";
    for (const char* name : {"color.jpg", "gray.jpg"}) {
        const std::string path = imageFixture(name);
        PeerResult djpeg = runPeer("djpeg -pnm '" + path + "'");
        ASSERT_EQ(djpeg.exitCode, 0) << name;
        PictureFile picture;
        ASSERT_TRUE(picture.load(path)) << name;
        std::string expected = djpeg.output;
        // Tests whether the output starts with "P5"; a gray image is expanded to RGB so it can be
        // compared with the RGB DIB.
        if (expected.rfind("P5", 0) == 0) { // gray: compare as RGB
            // One byte per pixel follows the header, so the header length is the total size minus
            // width*height; for example, a 4x2 image in 23 bytes gives 23 - 8 = 15.
            const size_t body = expected.size() - static_cast<size_t>(picture.dib()->width) * picture.dib()->height;
            std::string rgb;
            for (size_t i = body; i < expected.size(); ++i)
                rgb.append(3, expected[i]);
            expected = ppmOf(picture.dib()->width, picture.dib()->height, rgb);
            // A gray JPEG must decode without a colour table.
            EXPECT_TRUE(picture.dib()->colors.empty()) << name;
        }
        EXPECT_EQ(imageDifference(expected, dibAsPpm(*picture.dib())), "") << name;
    }
}

TEST(PictureFile, RefusesWhatItCannotRead)
{
    const std::string bmp24 = readFileBytes(imageFixture("bmp24.bmp"));
    const std::string rle8 = readFileBytes(imageFixture("rle8.bmp"));
    std::string topDownRle = rle8;
    // A negative height marks a BMP as top-down, which the loader must refuse for run-length data.
    put32(topDownRle, 22, static_cast<uint32_t>(-4));
    std::string zeroWidth = bmp24;
    put32(zeroWidth, 18, 0);
    std::string twoBits = bmp24;
    put16(twoBits, 28, 2);
    std::string pngInside = bmp24;
    put32(pngInside, 30, 5);
    std::string pixelsPastEnd = bmp24;
    // The pixel offset points beyond the end of the file.
    put32(pixelsPastEnd, 10, 5000);
    // An enhanced-metafile shape: 44 bytes with 1 in byte 0 and " EMF" at offset 40.
    std::string emf(44, '\0');
    emf[0] = 1;
    std::memcpy(&emf[40], " EMF", 4);
    const std::string jpeg = readFileBytes(imageFixture("color.jpg"));
    const std::string gif = readFileBytes(imageFixture("simple.gif"));
    struct Row {
        const char* what;
        std::string bytes;
    };
    const Row rows[] = {
        {"empty", ""},
        {"text", "not a picture at all"},
        {"icon", std::string("\0\0\1\0\1\0\20\20\0\0\1\0\40\0", 14) + std::string(60, '\0')},
        {"placeable metafile", std::string("\xD7\xCD\xC6\x9A", 4) + std::string(40, '\0')},
        {"enhanced metafile", emf},
        {"BMP rows cut short", bmp24.substr(0, bmp24.size() - 4)},
        {"BMP pixel offset past the end", pixelsPastEnd},
        {"BMP header cut short", bmp24.substr(0, 30)},
        {"BMP zero width", zeroWidth},
        {"BMP two bits per pixel", twoBits},
        {"BMP holding a PNG", pngInside},
        {"RLE stored top-down", topDownRle},
        {"JPEG cut in the scan", jpeg.substr(0, jpeg.size() / 2)},
        {"GIF cut in the frame", gif.substr(0, gif.size() - 8)},
        {"GIF with no frame", gif.substr(0, 13 + 24) + ";"},
    };
    // Every row must be refused.
    for (const Row& r : rows)
        EXPECT_FALSE(loadsBytes(r.bytes)) << r.what;
    PictureFile picture;
    EXPECT_FALSE(picture.load(imageFixture("no_such_file.bmp")));
    // A failed load leaves the size at (0, 0).
    EXPECT_EQ(picture.sizeInPixels(), std::make_pair(0, 0));
}

// A header may claim any size; a few dozen bytes must not make the loader allocate gigabytes (or,
// for run-length and LZW data, hundreds of megabytes of nothing).
TEST(PictureFile, AbsurdSizesAreRefusedBeforeAllocation)
{
    struct Row {
        const char* what;
        std::string bytes;
    };
    const Row rows[] = {
        {"BMP 100000 x 100000, 24 bits", bmpHeader(100000, 100000, 24, 0, std::string(64, '\0'))},
        {"RLE8 20000 x 20000 from 2 bytes", bmpHeader(20000, 20000, 8, 1, std::string("\0\1", 2))},
        {"GIF screen 65535 x 65535", gifScreen(65535, 65535)},
        {"GIF screen 8000 x 8000", gifScreen(8000, 8000)},
    };
    for (const Row& r : rows) {
        // A fresh capture for each row, so a message from an earlier row cannot satisfy a later
        // row's check.
        ft::TraceCapture diag;
        EXPECT_FALSE(loadsBytes(r.bytes)) << r.what;
        EXPECT_NE(diag.all().find("exceeds the limit maxDecodeRatio"), std::string::npos) << r.what;
    }
    // The document's own limits hold a real picture too.
    InputLimits tight;
    // Together with the 48 case below, this brackets the decoded size of bmp24.bmp, as
    // maxDecodedSize counts it: more than 40 and at most 48.
    tight.maxDecodedSize = 40;
    ft::TraceCapture diag;
    EXPECT_FALSE(loadsBytes(readFileBytes(imageFixture("bmp24.bmp")), tight));
    EXPECT_NE(diag.all().find("exceeds the limit maxDecodedSize"), std::string::npos);
    tight.maxDecodedSize = 48;
    EXPECT_TRUE(loadsBytes(readFileBytes(imageFixture("bmp24.bmp")), tight));
}

TEST(PictureFile, SignaturePictureThatDoesNotLoad)
{
    // The path holds a non-ASCII letter; the message must carry it in UTF-8.
    const std::u16string missing = u"/nonexistent/Bild \u00e4.bmp";
    try {
        loadSignaturePicture(missing);
        FAIL() << "no exception";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Image file not loaded : /nonexistent/Bild \xC3\xA4.bmp");
        EXPECT_STREQ(e.file(), "sigannot");
        EXPECT_EQ(e.line(), 284);
    }
    TempFile icon(".ico");
    icon.write(std::string("\0\0\1\0\1\0", 6) + std::string(40, '\0'));
    // A file that exists but cannot be decoded gets the same message, with its own path.
    EXPECT_EQ(messageOf([&] { loadSignaturePicture(toWide(icon.path())); }),
              "Image file not loaded : " + icon.path());
    // A successful load returns a picture of bmp4.bmp's 5 x 3 pixels.
    EXPECT_EQ(loadSignaturePicture(toWide(imageFixture("bmp4.bmp")))->sizeInPixels(), std::make_pair(5, 3));
}
