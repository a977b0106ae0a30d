// The HTML route's own rules: which time-out wins, and the browser's page for the template's page.
#include "pagereel/htmlroute.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlRoute, AKeyValueOtherThanTheDefaultWinsOverTheCommandLine)
{
    EXPECT_EQ(htmlTimeout(std::nullopt, 30000, 500), 500) << "no key value: the command line's";
    EXPECT_EQ(htmlTimeout(30000u, 30000, 500), 500) << "the default in the key: the command line's";
    EXPECT_EQ(htmlTimeout(1200u, 30000, 500), 1200);
    EXPECT_EQ(htmlTimeout(0u, 200000, 500), 0) << "0 in the key: no limit";
}

TEST(HtmlRoute, TheBrowserPrintsOnTheTemplatesPage)
{
    struct Case {
        const char* what;
        PageSetupValues values;
        double paper[2];
        bool landscape;
        double margins[4]; // left, top, right, bottom
    } cases[] = {
        {"A4 landscape, 10 mm all round", {u"landscape", u"", u"", 10, 10, 10, 10, 210, 297}, {210, 297}, true,
         {10, 10, 10, 10}},
        {"portrait, margins not set", {u"", u"", u"", 0, 0, 0, 0, 210, 297}, {210, 297}, false, {0, 0, 0, 0}},
        {"right and bottom only", {u"portrait", u"", u"", 0, 15, 0, 25, 100, 200}, {100, 200}, false,
         {0, 0, 15, 25}},
        // The layout area keeps its 20 mm: what is left beside it is the right margin, never below 0.
        {"margins larger than the page", {u"", u"", u"", 90, 90, 10, 10, 100, 100}, {100, 100}, false,
         {90, 10, 0, 10}},
    };
    for (const Case& c : cases) {
        const std::optional<TemplatePage> page = templatePageLayout(c.values);
        ASSERT_TRUE(page) << c.what;
        const PrintSetup setup = printSetupFor(*page);
        EXPECT_EQ(setup.paperWidthMm, c.paper[0]) << c.what;
        EXPECT_EQ(setup.paperHeightMm, c.paper[1]) << c.what;
        EXPECT_EQ(setup.landscape, c.landscape) << c.what;
        EXPECT_EQ(setup.marginLeftMm, c.margins[0]) << c.what;
        EXPECT_EQ(setup.marginTopMm, c.margins[1]) << c.what;
        EXPECT_EQ(setup.marginRightMm, c.margins[2]) << c.what;
        EXPECT_EQ(setup.marginBottomMm, c.margins[3]) << c.what;
    }
}

} // namespace
