// Predictor edge cases: rows cut short, parameters out of range and rows over the budget. Whole
// images through each predictor are covered by the fixtures.
#include "filtertest.h"
#include "pdflib/filters/predictor.h"

#include <gtest/gtest.h>

namespace {

PredictorParams params(int predictor, int columns, int colors = 1, int bpc = 8)
{
    PredictorParams p;
    p.predictor = predictor;
    p.columns = columns;
    p.colors = colors;
    p.bitsPerComponent = bpc;
    return p;
}

// An exact-size buffer, so that a write past what the predictor reserved shows under ASan.
GrowBuffer exactBuffer(std::string_view bytes, int limit = 1 << 20)
{
    GrowBuffer b(limit);
    b.reserve(static_cast<long long>(bytes.size()));
    b.writeBytes(bytes.data(), static_cast<int>(bytes.size()));
    return b;
}

} // namespace

TEST(Predictor, ShortLastRowsAreDeliveredWhole)
{
    const struct {
        const char* what;
        PredictorParams p;
        std::string_view in;
        std::string_view out;
    } rows[] = {
        // The missing bytes keep the row above's values; the output is longer than the input.
        {"PNG", params(12, 4), std::string_view("\0\1\2\3\4\1\5", 7), std::string_view("\1\2\3\4\5\2\3\4", 8)},
        {"PNG, a type byte alone ends the data", params(12, 4), std::string_view("\0\1\2\3\4\2", 6),
         std::string_view("\1\2\3\4", 4)},
        {"TIFF 8 bits", params(2, 4), std::string_view("\1\1\1\1\5\1", 6), std::string_view("\1\2\3\4\5\6\3\4", 8)},
        {"TIFF 4 bits", params(2, 4, 1, 4), std::string_view("\x11\x11\x51", 3),
         std::string_view("\x12\x34\x56\x34", 4)},
        {"first row, PNG Paeth over nothing", params(10, 2), std::string_view("\4\7", 2), std::string_view("\7\0", 2)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GrowBuffer b = exactBuffer(row.in);
        ASSERT_TRUE(applyPredictor(row.p, b));
        EXPECT_EQ(b.view(), row.out);
    }
}

TEST(Predictor, ParametersOutOfRangeLeaveTheData)
{
    const std::string_view data("\2\1\2\3\4\2\5\6\7\x08", 10);
    const PredictorParams rows[] = {
        params(1, 3),             // no prediction: and no padding of a short last row either
        params(7, 3),
        params(-2, 3),
        params(12, 0),
        params(12, -4),
        params(2, 4, 0),
        params(12, 4, 1, 0),
        params(2, 4, 1, 32),
        params(12, 1 << 20, 1 << 12),           // a row of 2^35 bits
        params(2, 0x7FFFFFFF, 3),
    };
    for (const PredictorParams& p : rows) {
        SCOPED_TRACE(testing::Message() << p.predictor << " " << p.columns << " " << p.colors << " " << p.bitsPerComponent);
        GrowBuffer b = exactBuffer(data);
        EXPECT_TRUE(applyPredictor(p, b));
        EXPECT_EQ(b.view(), data);
    }
}

TEST(Predictor, RowsOverTheLimitFail)
{
    GrowBuffer b = exactBuffer("\2abc", 1 << 16);
    EXPECT_FALSE(applyPredictor(params(12, 1 << 20), b));
    EXPECT_TRUE(b.overLimit());
    GrowBuffer tiff = exactBuffer("abc", 1 << 16);
    EXPECT_FALSE(applyPredictor(params(2, 100'000, 3, 16), tiff));
}

TEST(Predictor, ParametersFromTheDictionary)
{
    auto s = ft::makeStream("<< /Predictor 15 /Columns 7 /Colors 3.5 /BitsPerComponent (8) >>", "");
    const PredictorParams p = PredictorParams::fromDict(s->value.get());
    EXPECT_EQ(p.predictor, 15);
    EXPECT_EQ(p.columns, 7);
    EXPECT_EQ(p.colors, 1);           // a real is not taken
    EXPECT_EQ(p.bitsPerComponent, 8); // nor a string
    EXPECT_EQ(PredictorParams::fromDict(nullptr).predictor, 1);
}
