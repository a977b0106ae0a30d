// Image XObjects in saved files, as poppler and qpdf see them.
#include "imagetest.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/image/imagexobject.h"
#include "pdflib/image/picturefile.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// A one-page document of width x height points with each Dib drawn on it, saved to `out`.
void saveWithImages(const TempFile& out, int width, int height, const std::vector<Dib>& dibs, int drawWidth)
{
    // Each Dib is stored as an image and drawn drawWidth points square at x 0, with the page
    // height passed as y, so every image is placed at the same spot.
    Pdf pdf;
    ASSERT_TRUE(pdf.addPage(width, height, nullptr, 0));
    PdfMem& doc = *pdf.document();
    for (const Dib& dib : dibs) {
        ImageXObject& image = ImageXObject::putDib(doc, dib, drawWidth);
        placeImageOnPage(doc, doc.pageList[0], image, drawWidth, drawWidth, 0, height);
    }
    // If qpdf reports problems, that is recorded as a failure, but the file stays available for
    // the caller's own checks.
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0));
    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
}

Dib loaded(const char* fixture)
{
    PictureFile picture;
    EXPECT_TRUE(picture.load(imageFixture(fixture))) << fixture;
    // A failed load is recorded and gives an empty Dib, so the caller still gets a value and the
    // other fixtures are still checked.
    return picture.dib() ? *picture.dib() : Dib();
}

// The RGB of pixel (x, y) of a binary PPM.
std::vector<int> pixelAt(const std::string& ppm, int x, int y)
{
    std::istringstream in(ppm);
    std::string magic;
    int w = 0;
    int h = 0;
    int max = 0;
    in >> magic >> w >> h >> max;
    // One whitespace byte ends the header after max, and tellg stops before it, so 1 is added:
    // "P6\n2 2\n255\n" puts the body at 11.
    const size_t body = static_cast<size_t>(in.tellg()) + 1;
    // Three bytes per pixel, top row first: pixel (1, 1) of a 2-pixel-wide image starts at body +
    // 9.
    const size_t at = body + 3 * (static_cast<size_t>(y) * w + x);
    // A probe outside the image, a non-P6 file or data that is too short gives an empty result,
    // which the caller's size check reports.
    if (magic != "P6" || x >= w || y >= h || at + 3 > ppm.size())
        return {};
    return {static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
            static_cast<unsigned char>(ppm[at + 2])};
}

// Red, green / blue, white: the 2 x 2 picture, or one of 16 x 16 in four 8 x 8 quadrants.
Dib quadrants(int side)
{
    std::string rgb;
    const int half = side / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // The bottom half adds 2 and the right half adds 1: 0 is red top left, 1 green top
            // right, 2 blue bottom left, 3 white bottom right. Because the strings contain NUL
            // bytes, they are appended with an explicit length of 3.
            const int q = (y >= half) * 2 + (x >= half);
            static const char* kColours[] = {"\xff\0\0", "\0\xff\0", "\0\0\xff", "\xff\xff\xff"};
            rgb.append(kColours[q], 3);
        }
    // dib24 takes its rows top first, so the quadrants are placed as listed.
    return dib24(side, side, rgb);
}

} // namespace

TEST(ImageXObjectPeers, PdfimagesListsWhatEachKindBecomes)
{
    if (!havePeer("pdfimages"))
        GTEST_SKIP() << "pdfimages missing";
    Dib wide32;
    wide32.width = 200;
    wide32.height = 100;
    wide32.bitCount = 32;
    // stride() times 100 rows covers any padding at the ends of rows; every byte is 0x80.
    wide32.bits.assign(static_cast<size_t>(wide32.stride()) * 100, 0x80);
    TempFile out;
    saveWithImages(out, 300, 300,
                   {loaded("bmp24.bmp"), wide32, loaded("bmp1.bmp"), loaded("bmp4.bmp"), loaded("simple.gif"),
                    loaded("color.jpg"), loaded("gray.jpg")},
                   50);
    const PeerResult list = runPeer("pdfimages -list '" + out.path() + "'");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    // type, width, height, color, comp, bpc, enc
    const std::vector<std::string> expected = {
        "image 5 3 rgb 3 8 image",   "image 200 100 rgb 3 8 jpeg", "stencil 11 3 - 1 1 image",
        "image 5 3 index 1 4 image", "image 7 5 index 1 8 image",    "image 24 16 rgb 3 8 jpeg",
        "image 16 16 gray 1 8 jpeg",
    };
    // Only the columns type through enc are kept, dropping page and num. Rows follow the order of
    // the Dibs: the 24-bit and indexed bitmaps stay Flate, the 32-bit one and the JPEG fixtures
    // come out as JPEG, and the 1-bit one is a stencil.
    std::vector<std::string> rows;
    std::istringstream lines(list.output);
    std::string line;
    bool body = false;
    while (std::getline(lines, line)) {
        // pdfimages prints a header and then a dashed line; only the lines after the dashes
        // describe images.
        if (line.rfind("---", 0) == 0) {
            body = true;
            continue;
        }
        if (!body)
            continue;
        std::istringstream f(line);
        std::string page, num, type, w, h, color, comp, bpc, enc;
        f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
        rows.push_back(type + " " + w + " " + h + " " + color + " " + comp + " " + bpc + " " + enc);
    }
    EXPECT_EQ(rows, expected) << list.output;
}

// pdftoppm draws a Flate picture with its exact colours, and a JPEG one within a small tolerance.
TEST(ImageXObjectPeers, RenderedPixels)
{
    if (!havePeer("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    struct Row {
        const char* what;
        int side;
        int tolerance;
    };
    // JPEG is lossy, so the 16 x 16 picture may differ by up to 8 per channel, while the 2 x 2
    // Flate picture must match exactly.
    const Row rows[] = {{"2 x 2, Flate", 2, 0}, {"16 x 16, JPEG", 16, 8}};
    for (const Row& r : rows) {
        TempFile out;
        // The picture covers the whole 160-point page, so at one pixel per point the probes at 40
        // and 120 fall in the middle of each quadrant.
        saveWithImages(out, 160, 160, {quadrants(r.side)}, 160);
        const std::string page = renderPage(out.path(), 1, 72);
        ASSERT_FALSE(page.empty()) << r.what;
        const struct {
            int x, y;
            std::vector<int> rgb;
        } probes[] = {{40, 40, {255, 0, 0}}, {120, 40, {0, 255, 0}}, {40, 120, {0, 0, 255}}, {120, 120, {255, 255, 255}}};
        for (const auto& p : probes) {
            const std::vector<int> got = pixelAt(page, p.x, p.y);
            ASSERT_EQ(got.size(), 3u) << r.what;
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(got[c] - p.rgb[c]), r.tolerance) << r.what << " at " << p.x << "," << p.y;
        }
    }
}
