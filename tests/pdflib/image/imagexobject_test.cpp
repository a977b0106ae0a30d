/*
 * Checks what ImageXObject::putDib and fromPicture store in a PdfMem: the image dictionary for
 * each kind of bitmap, the palette stream written ahead of an indexed image, the decoded sample
 * rows, the size a picture is placed at, and the cm operator that draws it. Helpers read a
 * dictionary entry back as written text, decode a stream through its filters, and build
 * zero-filled Dibs of any depth. Failing input must throw without using up object numbers.
 * PdfImage's own resampling, which image XObjects never request, is checked separately.
 */
#include "base/ex.h"
#include "imagetest.h"
#include "pdflib/filters/decode.h"
#include "pdflib/image/imagexobject.h"
#include "pdflib/image/pdfimage.h"
#include "pdflib/image/picturefile.h"
#include "pdflib/read/pdfmem.h"
#include "support/exmessage.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

namespace {

std::string entry(const ImageXObject& image, const char* key)
{
    const Tok* v = image.value->get(key);
    return v ? tb::written(v) : "<none>";
}

std::string plain(StreamDict& stream)
{
    MemBuffer out;
    // Decoding failure gives a marker string instead of throwing, so the comparison that follows
    // reports it.
    if (!decodeStream(stream, out, nullptr))
        return "<undecodable>";
    return std::string(out.view());
}

Dib blank(int width, int height, int bits, int colors = 0)
{
    Dib d;
    d.width = width;
    d.height = height;
    d.bitCount = bits;
    // Four bytes of 0x40 per palette entry; with colors 0 there is no palette, which the rows
    // below expect to come out as gray.
    d.colors.assign(static_cast<size_t>(colors) * 4, 0x40);
    // stride() times height, so the rows include the DIB's padding.
    d.bits.assign(static_cast<size_t>(d.stride()) * height, 0);
    return d;
}

ImageXObject& imageOf(PdfMem& doc, const std::string& fixture, int width = 0)
{
    PictureFile picture;
    // Throwing makes a missing fixture fail right here instead of producing an image.
    if (!picture.load(imageFixture(fixture)))
        throw Ex("test", __LINE__, "fixture not loaded");
    return ImageXObject::fromPicture(doc, picture, width);
}

} // namespace

// What each kind of picture becomes: filter, colour space, bits and the palette's stream.
TEST(ImageXObject, DictionaryByKind)
{
    struct Row {
        const char* what;
        Dib dib;
        const char* filter;
        const char* colorSpace; // with "P" standing for the palette stream's number
        int bits;
        bool mask;
    };
    Dib gray16 = blank(16, 16, 8);
    Dib gray4 = blank(3, 3, 4);
    // Per these rows, the 32-bit, 16-bit and 16 x 16 gray bitmaps get DCT, and the 24-bit ones get
    // Flate. An indexed space always declares 2^bits - 1 as its highest index, so 3 colours at 4
    // bits still give 15.
    const Row rows[] = {
        {"32 bits, 200 x 100", blank(200, 100, 32), "/DCTDecode ", "/DeviceRGB ", 8, false},
        {"24 bits, 10 x 10", blank(10, 10, 24), "/FlateDecode ", "/DeviceRGB ", 8, false},
        {"24 bits, 11 x 10", blank(11, 10, 24), "/FlateDecode ", "/DeviceRGB ", 8, false},
        {"16 bits, 11 x 11", blank(11, 11, 16), "/DCTDecode ", "/DeviceRGB ", 8, false},
        {"1 bit", blank(40, 40, 1, 2), "/FlateDecode ", "<none>", 1, true},
        {"4 bits, 16 colours", blank(5, 3, 4, 16), "/FlateDecode ", "[/Indexed /DeviceRGB 15 P 0 R ]", 4, false},
        {"4 bits, 3 colours", blank(5, 3, 4, 3), "/FlateDecode ", "[/Indexed /DeviceRGB 15 P 0 R ]", 4, false},
        // Palette indices through a lossy code would come back as neighbouring indices, that is as
        // unrelated colours: an indexed picture is never JPEG-compressed, whatever its size.
        {"8 bits indexed, 64 x 64", blank(64, 64, 8, 256), "/FlateDecode ", "[/Indexed /DeviceRGB 255 P 0 R ]", 8,
         false},
        {"8 bits of gray, 16 x 16", gray16, "/DCTDecode ", "/DeviceGray ", 8, false},
        {"4 bits of gray", gray4, "/FlateDecode ", "/DeviceGray ", 4, false},
    };
    for (const Row& r : rows) {
        PdfMem doc;
        // Object numbers are predicted from the next free number: an indexed picture's palette
        // takes `before` and the image takes before + 1; otherwise the image takes `before`.
        const int before = doc.objects.nextNumber();
        ImageXObject& image = ImageXObject::putDib(doc, r.dib, 0);
        std::string space = r.colorSpace;
        // A P in the expected colour space marks where the palette's object number goes.
        const bool indexed = space.find('P') != std::string::npos;
        if (indexed)
            space.replace(space.find('P'), 1, std::to_string(before));
        EXPECT_EQ(image.objectNumber, indexed ? before + 1 : before) << r.what;
        EXPECT_EQ(entry(image, "/Type"), "/XObject ") << r.what;
        EXPECT_EQ(entry(image, "/Subtype"), "/Image ") << r.what;
        EXPECT_EQ(entry(image, "/Filter"), r.filter) << r.what;
        EXPECT_EQ(entry(image, "/ColorSpace"), space) << r.what;
        EXPECT_EQ(entry(image, "/BitsPerComponent"), std::to_string(r.bits) + " ") << r.what;
        EXPECT_EQ(entry(image, "/ImageMask"), r.mask ? "true " : "<none>") << r.what;
        EXPECT_EQ(entry(image, "/Width"), std::to_string(r.dib.width) + " ") << r.what;
        EXPECT_EQ(entry(image, "/Height"), std::to_string(r.dib.height) + " ") << r.what;
        // /Length must match the stored (encoded) bytes.
        EXPECT_EQ(entry(image, "/Length"), std::to_string(image.bytes.size()) + " ") << r.what;
        // The image must be registered in the object table under its own number.
        EXPECT_EQ(doc.objects.get(image.objectNumber), &image) << r.what;
        if (indexed) {
            // The palette stream is known to the image's reference list, so a save keeps it.
            ASSERT_TRUE(image.references && image.references->count() == 1) << r.what;
            // The single reference is the palette stream's object number.
            EXPECT_EQ(image.references->get(0)->intValue, before) << r.what;
        }
    }
}

// The palette: the table's blue, green, red quads as red, green, blue, padded with black to
// 2^bits entries.
TEST(ImageXObject, PaletteStream)
{
    PdfMem doc;
    ImageXObject& image = imageOf(doc, "bmp4.bmp");
    // The palette is the object numbered just before the image.
    auto& palette = static_cast<StreamDict&>(*doc.objects.get(image.objectNumber - 1));
    const std::string rgb = plain(palette);
    // 16 entries of 3 bytes each give 48 bytes.
    ASSERT_EQ(rgb.size(), 48u);
    // The first two entries come out as black and dark red after the table's blue, green, red
    // order is turned around.
    EXPECT_EQ(rgb.substr(0, 6), std::string("\0\0\0\x80\0\0", 6));
    EXPECT_EQ(rgb.substr(45), "\xff\xff\xff");
    EXPECT_EQ(tb::written(palette.value->get("/Filter")), "/FlateDecode ");

    PdfMem small;
    Dib three = blank(2, 2, 4, 3);
    // Three blue, green, red, pad quads. Each is reversed to red, green, blue (1, 2, 3 becomes 3,
    // 2, 1), and 13 black entries pad the palette to 16, which is 39 zero bytes.
    three.colors = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    ImageXObject& padded = ImageXObject::putDib(small, three, 0);
    const std::string padBytes = plain(static_cast<StreamDict&>(*small.objects.get(padded.objectNumber - 1)));
    EXPECT_EQ(padBytes, std::string("\3\2\1\6\5\4\x9\x8\x7", 9) + std::string(39, '\0'));
}

// Rows top first, in R, G, B order, without the DIB's padding, from either row order.
TEST(ImageXObject, RowBytes)
{
    struct Row {
        const char* fixture;
        std::string samples;
    };
    // The first 11 bytes, the fixture PPM's header, are dropped, which leaves its pixels.
    const std::string pixels24 = readFileBytes(imageFixture("bmp24.ppm")).substr(11);
    const Row rows[] = {
        {"bmp24.bmp", pixels24},
        {"bmp24_topdown.bmp", pixels24},
        {"bmp4.bmp", std::string("\x03\x69\xC0\x58\xBE\x10\xAD\x03\x60", 9)},
        {"bmp1.bmp", std::string("\x54\x60\xA8\x60\x54\x60", 6)},
    };
    for (const Row& r : rows) {
        PdfMem doc;
        ImageXObject& image = imageOf(doc, r.fixture);
        EXPECT_EQ(plain(image), r.samples) << r.fixture;
    }
    // 16 bits: each 5-bit channel through 0, 16, 24 ... 248, 255.
    Dib d = blank(3, 1, 16);
    // Red, green and blue are 5 bits each, red in bits 10 to 14: 0x7FFF is 31, 31, 31, which
    // becomes 255 each; 0x0421 is 1, 1, 1, which becomes 0x10 each; 0x7800 is red 30, which
    // becomes 0xf8, with the others 0.
    const uint16_t px[3] = {0x7FFF, 0x0421, 0x7800};
    for (int i = 0; i < 3; ++i) {
        // Each pixel is stored low byte first.
        d.bits[2 * i] = static_cast<uint8_t>(px[i]);
        d.bits[2 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
    }
    PdfMem doc;
    EXPECT_EQ(plain(ImageXObject::putDib(doc, d, 0)), std::string("\xff\xff\xff\x10\x10\x10\xf8\0\0", 9));
}

TEST(ImageXObject, Placement)
{
    struct Row {
        int pixelWidth, pixelHeight, width, height, expectW, expectH;
    };
    // Pixel size, requested width and height (0 when not given), then the expected size. For
    // example, 400 x 200 at width 100 keeps the ratio as 100 x 50; with nothing requested it comes
    // out as 200 x 100; in 100 x 20 the height limits it to 40 x 20; 1 x 50 gives 1 x 25, with the
    // width kept at 1.
    const Row rows[] = {
        {400, 200, 100, 0, 100, 50},  {400, 200, 0, 0, 200, 100}, {400, 200, 100, 20, 40, 20},
        {400, 200, 0, 30, 60, 30},    {1, 1, 0, 0, 1, 1},          {1, 50, 0, 0, 1, 25},
        {1000, 1, 100, 0, 100, 1},    {3, 7, 9, 0, 1, 3},
    };
    for (const Row& r : rows) {
        PdfMem doc;
        ImageXObject& image = ImageXObject::putDib(doc, blank(r.pixelWidth, r.pixelHeight, 24), 0);
        EXPECT_EQ(image.placement(r.width, r.height), std::make_pair(r.expectW, r.expectH))
            << r.pixelWidth << "x" << r.pixelHeight << " in " << r.width << "x" << r.height;
    }
}

TEST(ImageXObject, EmitDoPutsTheTopEdgeAtY)
{
    PdfMem doc;
    ImageXObject& image = ImageXObject::putDib(doc, blank(400, 200, 24), 100);
    MemBuffer out;
    // Width 100 and height 0 place the picture at 100 x 50; with its top edge at y 700, the cm
    // moves to 700 - 50 = 650 and x 50.
    ASSERT_TRUE(image.emitDo(out, "/Img1", 100, 0, 50, 700));
    EXPECT_EQ(out.view(), "q\n100 0 0 50 50 650 cm\n/Img1 Do\nQ\n");
}

// One pixel wide: half the pixel width is no width, and nothing may divide by it.
TEST(ImageXObject, OnePixelWidePictures)
{
    for (int bits : {1, 8, 24}) {
        PdfMem doc;
        // Depths of 8 bits or fewer get a two-entry palette; 24 bits gets none.
        ImageXObject& image = ImageXObject::putDib(doc, blank(1, 40, bits, bits <= 8 ? 2 : 0), 0);
        EXPECT_EQ(entry(image, "/Width"), "1 ") << bits;
        // One byte per row at 1 and 8 bits, three at 24, over 40 rows.
        EXPECT_EQ(plain(image).size(), 40u * (bits == 24 ? 3 : 1)) << bits;
        MemBuffer out;
        // With no size given, 1 x 40 is placed at 1 x 20; the top edge at 100 puts the lower edge
        // at 80.
        ASSERT_TRUE(image.emitDo(out, "/I", 0, 0, 0, 100));
        EXPECT_EQ(out.view(), "q\n1 0 0 20 0 80 cm\n/I Do\nQ\n") << bits;
    }
}

TEST(ImageXObject, Failures)
{
    PdfMem doc;
    PictureFile none;
    // A PictureFile with nothing loaded fails when it is converted.
    EXPECT_EQ(messageOf([&] { ImageXObject::fromPicture(doc, none, 0); }), "DDBToDIB failed");
    // A depth of 2 bits is refused, and so is a 24-bit Dib whose bits are shorter than stride()
    // times height.
    EXPECT_EQ(messageOf([&] { ImageXObject::putDib(doc, blank(4, 4, 2), 0); }), "put dib failed");
    Dib short24 = blank(4, 4, 24);
    short24.bits.resize(10);
    EXPECT_EQ(messageOf([&] { ImageXObject::putDib(doc, short24, 0); }), "put dib failed");
    // After these failures the next object number is unchanged, so no object was added.
    EXPECT_EQ(doc.objects.nextNumber(), PdfMem().objects.nextNumber());
}

// Resampling, which image XObjects never ask for: a picture placed finer than the limit comes down
// to the target resolution, rows and (from 8 bits up) columns.
TEST(PdfImageResampling, FinePicturesComeDownToTheTarget)
{
    PdfObjects objects;
    Dib d = blank(200, 100, 24);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            d.row(y)[3 * x] = static_cast<uint8_t>(x); // blue = column
    PdfImage encoder({300, 150, 0, 1});
    MemBuffer out;
    // 200 pixels over 48 points: 300 dpi, twice the target.
    ASSERT_TRUE(encoder.writeImage(objects, d, 48, out));
    // 200 pixels over 48 points is 300 dpi; halving both ways to 100 x 50 gives 150 dpi.
    EXPECT_EQ(encoder.width(), 100);
    EXPECT_EQ(encoder.height(), 50);
    EXPECT_TRUE(encoder.usedJpeg());

    // This settings value differs from the first only in its last field; with it, no JPEG is
    // written and all 200 columns are kept.
    PdfImage flate({300, 150, 0, 0});
    MemBuffer same;
    ASSERT_TRUE(flate.writeImage(objects, d, 48, same));
    EXPECT_EQ(flate.width(), 200) << "no JPEG, no resampling";
}
