/*
 * Checks that font lookup turns a family name and its bold and italic flags into a TrueType file,
 * refuses matches without TrueType outlines, and that the file it finds can be read and measured.
 * findTrueTypeFont gives a match with a path and a face index, which readFontFile and
 * FontMetrics::open then take in turn.
 */
#include "platform/font/fontlookup.h"
#include "platform/font/fontmetrics.h"
#include "base/ex.h"
#include "support/peer.h"

#include <gtest/gtest.h>

TEST(FontLookup, ArialFindsTheLiberationFilesByStyle)
{
    struct Case {
        FontQuery query;
        const char* file;
    };
    // The two flags in each query are bold, then italic, as the expected file names show.
    const Case cases[] = {
        {{"Arial", false, false}, "LiberationSans-Regular.ttf"},
        {{"Arial", true, false}, "LiberationSans-Bold.ttf"},
        {{"Arial", false, true}, "LiberationSans-Italic.ttf"},
        {{"Arial", true, true}, "LiberationSans-BoldItalic.ttf"},
        {{"Times New Roman", false, false}, "LiberationSerif-Regular.ttf"},
    };
    for (const Case& c : cases) {
        auto match = findTrueTypeFont(c.query);
        ASSERT_TRUE(match) << c.file;
        EXPECT_EQ(std::string(baseName(match->path)), c.file);
    }
    // An empty family gives no match at all, not some default font.
    EXPECT_FALSE(findTrueTypeFont({"", false, false}));
}

TEST(FontLookup, AMatchWithoutTrueTypeOutlinesIsRefused)
{
    if (!havePeer("fc-match"))
        GTEST_SKIP();
    // fc-match prints the format of whatever font it picked for the family; when that is TrueType
    // or nothing, there is no non-TrueType match to refuse, so the case is skipped.
    PeerResult format = runPeer("fc-match -f '%{fontformat}' 'URW Bookman'");
    if (format.output == "TrueType" || format.output.empty())
        GTEST_SKIP() << "no CFF or Type 1 font installed for the family";
    EXPECT_FALSE(findTrueTypeFont({"URW Bookman", false, false})) << format.output;
}

TEST(FontLookup, MetricsReadTheFileThatIsFound)
{
    auto match = findTrueTypeFont({"Arial", false, false});
    ASSERT_TRUE(match);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readFontFile(match->path, bytes));
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_FALSE(readFontFile(match->path + ".missing", bytes));

    auto metrics = FontMetrics::open(match->path, match->index);
    ASSERT_TRUE(metrics);
    // 2048 units per em and 1366 for A belong to the regular face found above; the extent below
    // depends on both.
    EXPECT_EQ(metrics->unitsPerEm(), 2048);
    EXPECT_EQ(metrics->advance(U'A'), 1366);
    // 10 pt: 200 twips per em; "AA" = 2 x 1366 units = 266.8 twips, rounded once.
    EXPECT_EQ(metrics->textExtentTwips(u"AA", 200), 267);
    EXPECT_EQ(metrics->textExtentTwips(u"", 200), 0);

    TempFile notAFont(".ttf");
    notAFont.write("not a font");
    // A file with the .ttf extension but no font data still fails to open, so the extension alone
    // does not decide.
    EXPECT_FALSE(FontMetrics::open(notAFont.path()));
}
