// The JPEG adapters: down-scaling and its size check, damaged and hostile data, and the compressor.
#include "filtertest.h"
#include "pdflib/filters/decode.h"
#include "pdflib/filters/jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

struct Sink : public WriteBytes {
    bool writeBytes(const void* data, int length) override
    {
        writes.push_back(length);
        bytes.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    char lastByte() const override { return bytes.empty() ? 0 : bytes.back(); }
    int size() const override { return static_cast<int>(bytes.size()); }
    std::string bytes;
    std::vector<int> writes;
};

// A flat gray image of width x height made by our compressor.
std::string flatJpeg(int width, int height)
{
    Sink sink;
    auto c = jpegCompressStart(&sink, width, height, 75, 8);
    EXPECT_TRUE(c);
    std::vector<unsigned char> row(static_cast<size_t>(width), 128);
    const unsigned char* rows[1] = {row.data()};
    for (int y = 0; y < height; ++y)
        jpegWriteRows(c.get(), rows);
    EXPECT_TRUE(jpegCompressFinish(c.get()));
    return sink.bytes;
}

struct Decoded {
    bool ok;
    DctImage image;
    std::string samples;
};

Decoded dct(std::string_view data, int limit = 1 << 30)
{
    GrowBuffer out(limit);
    Decoded d{};
    d.ok = dctDecode(ft::bytesOf(data), static_cast<int>(data.size()), out, &d.image);
    d.samples = std::string(out.view());
    return d;
}

} // namespace

TEST(DctDecode, LargeImagesDecodeAtReducedScale)
{
    const struct {
        int width, height, outWidth, outHeight;
    } rows[] = {
        {5000, 5000, 5000, 5000}, // 25,000,000 pixels: full size
        {6000, 5000, 3000, 2500}, // 30,000,000 pixels: half size
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        const std::string jpeg = flatJpeg(row.width, row.height);
        const Decoded d = dct(jpeg);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.image.width, row.outWidth);
        EXPECT_EQ(d.image.height, row.outHeight);
        EXPECT_EQ(d.image.components, 1);
        EXPECT_EQ(d.samples.size(), static_cast<size_t>(row.outWidth) * row.outHeight);
    }
    // The size check applies to the scaled output: 7.5 MB fits 8 MiB, though the full image would not.
    EXPECT_TRUE(dct(flatJpeg(6000, 5000), 8 << 20).ok);
    EXPECT_FALSE(dct(flatJpeg(5000, 5000), 8 << 20).ok);
}

TEST(DctDecode, DamagedDataFails)
{
    const std::string jpeg = ft::fixture("dct_rgb_baseline.bin");
    const std::string expected = ft::fixture("dct_rgb_baseline.out");
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");

    EXPECT_FALSE(dct(jpeg.substr(0, jpeg.size() / 2)).ok); // cut inside the scan
    EXPECT_FALSE(dct(jpeg.substr(0, 100)).ok);             // cut inside the header
    EXPECT_FALSE(dct("").ok);
    EXPECT_FALSE(dct("\xff\xd8 this is not a JPEG").ok);
    // Without its EOI marker every row is still there.
    const Decoded noEoi = dct(jpeg.substr(0, jpeg.size() - 2));
    EXPECT_TRUE(noEoi.ok);
    EXPECT_TRUE(noEoi.samples == expected);

    // Through the chain: a failing DCT stage fails the decode.
    auto s = ft::makeStream("<< /Filter /DCTDecode >>", jpeg.substr(0, jpeg.size() / 2));
    MemBuffer out;
    EXPECT_FALSE(decodeStream(*s, out, nullptr));
}

TEST(DctDecode, HugeDeclaredSizeIsRefusedBeforeAllocation)
{
    // A real small JPEG whose frame header claims 65000 x 65000: even at 1/8 scale that is 66 MB of
    // samples for a few hundred bytes of data, over the ratio budget of the chain.
    std::string jpeg = ft::fixture("dct_gray.bin");
    const size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(65000 >> 8);
    jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(65000 & 0xFF);
    ft::TraceCapture trace;
    auto s = ft::makeStream("<< /Filter /DCTDecode >>", jpeg);
    MemBuffer out;
    EXPECT_FALSE(decodeStream(*s, out, nullptr));
    EXPECT_NE(trace.all().find("exceeds the limit maxDecodeRatio"), std::string::npos) << trace.all();
}

TEST(JpegCompressor, GrayOrRgbByBitsPerPixelInBlocksOf4096)
{
    for (int bpp : {8, 24}) {
        SCOPED_TRACE(bpp);
        const int components = bpp == 8 ? 1 : 3;
        const int width = 160;
        const int height = 120;
        std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * components);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < components; ++k)
                    pixels[(static_cast<size_t>(y) * width + x) * components + k] =
                        static_cast<unsigned char>(x / 2 + y / 2 + 20 * k + ((x / 3 + y / 5) % 2) * 30);
        Sink sink;
        auto c = jpegCompressStart(&sink, width, height, 95, bpp);
        ASSERT_TRUE(c);
        for (int y = 0; y < height; ++y) {
            const unsigned char* rows[1] = {pixels.data() + static_cast<size_t>(y) * width * components};
            ASSERT_TRUE(jpegWriteRows(c.get(), rows));
        }
        ASSERT_TRUE(jpegCompressFinish(c.get()));
        for (size_t i = 0; i + 1 < sink.writes.size(); ++i)
            EXPECT_EQ(sink.writes[i], 4096);
        ASSERT_GT(sink.bytes.size(), 4096u); // at least one full block and the rest

        const Decoded d = dct(sink.bytes);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.image.components, components);
        ASSERT_EQ(d.samples.size(), pixels.size());
        long error = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            error += std::abs(static_cast<unsigned char>(d.samples[i]) - pixels[i]);
        EXPECT_LT(error / static_cast<long>(pixels.size()), 6); // lossy, but close at quality 95
    }
}

TEST(JpegCompressor, FailsWithoutEndingTheProcess)
{
    Sink sink;
    EXPECT_FALSE(jpegCompressStart(&sink, 0, 10, 75, 8)); // libjpeg refuses an empty image
    EXPECT_FALSE(jpegCompressStart(nullptr, 10, 10, 75, 8));

    struct Refusing : Sink {
        bool writeBytes(const void*, int) override { return false; }
    } refusing;
    auto c = jpegCompressStart(&refusing, 300, 300, 100, 24);
    ASSERT_TRUE(c);
    std::vector<unsigned char> row(900);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<unsigned char>(i * 37);
    const unsigned char* rows[1] = {row.data()};
    bool ok = true;
    for (int y = 0; y < 300 && ok; ++y)
        ok = jpegWriteRows(c.get(), rows);
    EXPECT_FALSE(ok && jpegCompressFinish(c.get()));
    EXPECT_FALSE(jpegWriteRows(c.get(), rows)); // failed for good
}
