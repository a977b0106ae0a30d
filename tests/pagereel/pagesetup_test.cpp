// The page an HTML job prints on, from the page-setup values Ravenhost leaves in the user's key.
#include "pagereel/pagesetup.h"
#include "pagereel/printtemplate.h"

#include "base/text.h"
#include "printjob/utilities.h"

#include "platform/process/testfolder.h"
#include "platform/registry/registry.h"
#include "printjob/printmachine.h"

#include <gtest/gtest.h>

namespace {

// Header and footer are set to empty text, so they count as present; only a reset optional counts
// as missing.
PageSetupValues values(int width, int height, std::u16string orientation, int left, int right, int top, int bottom)
{
    PageSetupValues v;
    v.orientation = std::move(orientation);
    v.header = u"";
    v.footer = u"";
    v.pageWidth = width;
    v.pageHeight = height;
    v.marginLeft = left;
    v.marginRight = right;
    v.marginTop = top;
    v.marginBottom = bottom;
    return v;
}

TEST(PageSetup, TheTemplatesPageRules)
{
    struct Case {
        const char* name;
        PageSetupValues in;
        int pageWidth, pageHeight, layoutWidth, layoutHeight, marginLeft, marginTop;
    };
    // The layout is the sheet minus both margins: 210-10-10=190. Landscape swaps the sheet first.
    // When margins exceed the sheet (150+100 > 210), the layout is 20 while the margins are still
    // reported. Margins of -1 or below are unset, giving -1 and the full sheet. Sums near
    // 2147483647 must not overflow, and 2147483647-20 gives 2147483627.
    const Case cases[] = {
        {"portrait A4", values(210, 297, u"portrait", 10, 10, 10, 10), 210, 297, 190, 277, 10, 10},
        {"landscape swaps the sheet", values(210, 297, u"landscape", 10, 10, 10, 10), 297, 210, 277, 190, 10, 10},
        {"margins beyond the page give 20 mm", values(210, 297, u"", 150, 100, 200, 120), 210, 297, 20, 20, 150, 200},
        {"margins not set (read as 0 -> -1)", values(210, 297, u"", -1, -1, -1, -1), 210, 297, 210, 297, -1, -1},
        {"negative margins count as not set", values(100, 100, u"", -7, -7, -7, -7), 100, 100, 100, 100, -1, -1},
        {"margins near the 32-bit limit do not wrap", values(210, 297, u"", 2147483647, 2147483647, 2147483647, 2147483647),
         210, 297, 20, 20, 2147483647, 2147483647},
        {"a sheet near the 32-bit limit", values(2147483647, 2147483647, u"", 10, 10, 10, 10), 2147483647, 2147483647,
         2147483627, 2147483627, 10, 10},
    };
    for (const Case& c : cases) {
        const std::optional<TemplatePage> page = templatePageLayout(c.in);
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(page->pageWidth, c.pageWidth) << c.name;
        EXPECT_EQ(page->pageHeight, c.pageHeight) << c.name;
        EXPECT_EQ(page->layoutWidth, c.layoutWidth) << c.name;
        EXPECT_EQ(page->layoutHeight, c.layoutHeight) << c.name;
        EXPECT_EQ(page->marginLeft, c.marginLeft) << c.name;
        EXPECT_EQ(page->marginTop, c.marginTop) << c.name;
    }
}

TEST(PageSetup, NothingIsPrintedWithoutASizeOrWithAValueMissing)
{
    // A size of -1 (unset) or a negative size makes the layout empty, as does any value left
    // unread.
    EXPECT_FALSE(templatePageLayout(values(-1, 297, u"", 5, 5, 5, 5))) << "width not set";
    EXPECT_FALSE(templatePageLayout(values(210, -300, u"", 5, 5, 5, 5))) << "negative height";
    PageSetupValues missing = values(210, 297, u"", 5, 5, 5, 5);
    missing.footer.reset();
    EXPECT_FALSE(templatePageLayout(missing)) << "a value the template cannot read stops it";
}

TEST(PageSetup, ReadFromTheUsersKey)
{
    TestFolder machine;
    const char16_t* key = u"Software\\Ravenquill";
    // Before any value is written to the key, the values read are rejected.
    EXPECT_FALSE(templatePageLayout(readPageSetupValues())) << "a hand-started run without the values prints nothing";

    setUserString(key, u"pageSetup_orientation", u"landscape");
    setUserString(key, u"pageSetup_header", u"Page &p of &P");
    setUserString(key, u"pageSetup_footer", u"");
    setUserDword(key, u"pageSetup_marginLeft", 12);
    setUserDword(key, u"pageSetup_marginRight", 0);
    // Written as a DWORD, -1 is read back as an unset margin.
    setUserDword(key, u"pageSetup_marginTop", DWORD(-1));
    // The bottom margin stored as the string "8" is read as the number 8: the sheet is swapped to
    // 297x210, and the unset top leaves 210-8.
    setUserString(key, u"pageSetup_marginBottom", u"8");
    setUserDword(key, u"pageSetup_pageWidth", 210);
    setUserDword(key, u"pageSetup_pageHeight", 297);
    const std::optional<TemplatePage> page = templatePageLayout(readPageSetupValues());
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->landscape);
    EXPECT_EQ(page->layoutWidth, 297 - 12);
    EXPECT_EQ(page->layoutHeight, 210 - 8);
    EXPECT_EQ(page->marginRight, -1) << "0 is not set";
    EXPECT_EQ(page->marginTop, -1) << "a DWORD of -1 is not set";
    EXPECT_EQ(page->header, u"Page &p of &P");
    EXPECT_EQ(page->footer, u"");
}

} // namespace

namespace {

TEST(PrintTemplate, BesideTheProgramInItsRealCaseWhateverItsName)
{
    // Only the final component is replaced by template.html; the folder is kept with its case.
    EXPECT_EQ(templatePathFor(u"/opt/Raven Quill/Bin/vanecaster"), u"/opt/Raven Quill/Bin/template.html");
    EXPECT_EQ(templatePathFor(u"/opt/Tools/VaneCaster.EXE"), u"/opt/Tools/template.html")
        << "a program under another name must not find itself";
}

TEST(PrintTemplate, WrittenWhenMissingAndNeverOverwritten)
{
    TestFolder folder;
    const std::u16string path = toWide(folder / "Bin Dir") + u"/template.html";
    std::filesystem::create_directories(folder / "Bin Dir");
    // The first call writes kPrintTemplateHtml because no file exists yet.
    ASSERT_TRUE(ensureTemplateFile(path));
    const std::string written = readText(toNarrow(path));
    EXPECT_EQ(written, std::string(kPrintTemplateHtml));
    // These fragments must appear in the written template.
    for (const char* needle : {"devicecontainer", "'devicerect\"", "'layoutrect\"", "hfPageTotal", "Ravenhost html",
                               "pageSetup_pageHeight"})
        EXPECT_NE(written.find(needle), std::string::npos) << needle;

    writeText(toNarrow(path), "kept");
    // An existing file still returns true but is not rewritten.
    ASSERT_TRUE(ensureTemplateFile(path));
    EXPECT_EQ(readText(toNarrow(path)), "kept");

    debugLog("%s", "");
    const std::u16string unwritable = toWide(folder / "no such folder/template.html");
    // A missing parent folder is not created; the call fails and logs the path it could not open.
    EXPECT_FALSE(ensureTemplateFile(unwritable));
    EXPECT_EQ(lastErrorTextCopy(), "Failed to open file [" + toNarrow(unwritable) + "] for writing");
}

} // namespace
