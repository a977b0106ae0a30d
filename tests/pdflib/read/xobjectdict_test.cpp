/*
 * Tests how a page becomes a form XObject, how appearance forms are built directly, and how
 * page-size names are looked up. onePage builds a small document whose page keys each case picks.
 * XObjectDict::fromPage then turns that page into a form, and plain decodes the form's stream back
 * to text for comparison. The checks cover the joined content bytes, the shift and border
 * wrappers, the written dictionary, and /Length against the stored byte count. They also check
 * that a second writeDict is rejected and that parsePageSize accepts or refuses names from a
 * table.
 */
#include "base/diag.h"
#include "base/ex.h"
#include "docfixture.h"
#include "pdflib/read/pagesizes.h"
#include "pdflib/read/xobjectdict.h"

#include <gtest/gtest.h>

namespace {

// Decodes the form's stored stream into text; a failed decode returns a marker string, so the
// mismatch shows up in the expectation instead of stopping the test.
std::string plain(XObjectDict& form)
{
    MemBuffer out;
    if (!decodeStream(form, out, nullptr))
        return "<undecodable>";
    return std::string(out.view());
}

// A one-page document: page 3 with the given box and /Contents, streams 4 ("0 g") and 5 ("1 g",
// hex-encoded on file), array object 6 = [4 0 R 5 0 R].
Doc onePage(const std::string& pageKeys)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R " + pageKeys + " >>");
    b.stream(4, "<< >>", "0 g");
    b.stream(5, "<< /Filter /ASCIIHexDecode >>", "312067>");
    b.obj(6, "[4 0 R 5 0 R]");
    // Resource dictionary object 7, used by the test that gives the page an indirect /Resources.
    b.obj(7, "<< /Font << /F1 8 0 R >> /ProcSet [/PDF /Text] >>");
    return loadBuilt(b);
}

} // namespace

TEST(XObjectDictFromPage, ContentBytes)
{
    struct Row {
        const char* what;
        const char* page;
        int border;
        const char* content;
    };
    // Each content stream ends in a newline when joined, and border -1 adds no frame. A box at
    // (10.5, 20) is wrapped in q/Q with a -10.5 -20 translation, while an origin box stays bare.
    // With a border, the drawing gets one more q/Q and then "1 g", the border as line width, and a
    // 0 0 width height rectangle. For [10 10 210 310] that rectangle is 200 by 300.
    const Row rows[] = {
        {"box at the origin, no border", "/MediaBox [0 0 612 792] /Contents [4 0 R 5 0 R]", -1, "0 g\n1 g\n"},
        {"one reference", "/MediaBox [0 0 612 792] /Contents 4 0 R", -1, "0 g\n"},
        {"indirect array", "/MediaBox [0 0 612 792] /Contents 6 0 R", -1, "0 g\n1 g\n"},
        {"no contents", "/MediaBox [0 0 612 792]", -1, ""},
        {"missing stream is skipped", "/MediaBox [0 0 612 792] /Contents [99 0 R 4 0 R]", -1, "0 g\n"},
        {"crop box at (10.5, 20)", "/MediaBox [0 0 612 792] /CropBox [10.5 20 210.5 320] /Contents 4 0 R", -1,
         "q\n1 0 0 1 -10.5 -20 cm\n0 g\nQ\n"},
        {"box at (-5, 0)", "/MediaBox [-5 0 607 792] /Contents 4 0 R", -1, "q\n1 0 0 1 5 0 cm\n0 g\nQ\n"},
        {"border 0 still strokes", "/MediaBox [0 0 612 792] /Contents 4 0 R", 0,
         "q\n0 g\nQ 1 g\n0 w\n0 0 612 792 re S\n"},
        {"border and shift", "/MediaBox [10 10 210 310] /Contents 4 0 R", 3,
         "q\nq\n1 0 0 1 -10 -10 cm\n0 g\nQ\nQ 1 g\n3 w\n0 0 200 300 re S\n"},
    };
    for (const Row& r : rows) {
        Doc doc = onePage(r.page);
        PageDict& page = *doc->pageList[0];
        // Object number 12 and the page's own size are passed; border comes from the row.
        auto form = XObjectDict::fromPage(page, *doc, 12, page.width, page.height, r.border);
        EXPECT_EQ(plain(*form), r.content) << r.what;
        const Tok* length = form->value->get("/Length");
        ASSERT_NE(length, nullptr) << r.what;
        // /Length must equal the stored, compressed byte count, not the decoded length.
        EXPECT_EQ(length->intValue, form->bytes.size()) << r.what;
    }
}

TEST(XObjectDictFromPage, Dictionary)
{
    Doc doc = onePage("/MediaBox [0 0 200 300] /Contents 4 0 R /Resources 7 0 R");
    PageDict& page = *doc->pageList[0];
    auto form = XObjectDict::fromPage(page, *doc, 12, page.width, page.height, -1);
    const std::string length = std::to_string(form->bytes.size());
    // Pairs are appended /Length first; the value writer writes them last to first.
    EXPECT_EQ(tb::written(form->value.get()), "<<\n/Resources 7 0 R \n/Filter /FlateDecode \n"
                                              "/BBox [0.000 0.000 200.000 300.000 ]\n/Subtype /Form \n"
                                              "/Type /XObject \n/Length " +
                                                  length + " \n>>\n");
    EXPECT_EQ(form->value->objectNumber, 12);
    // The copied /Resources token carries the form's object number 12, not the page's.
    EXPECT_EQ(form->value->get("/Resources")->objectNumber, 12);

    // A direct /Resources is copied, and the copy owns its text: it outlives the source file.
    auto direct = onePage("/Contents 4 0 R /Resources << /Font << /F1 8 0 R >> /ProcSet [/PDF /Text] >>");
    auto copy = XObjectDict::fromPage(*direct->pageList[0], *direct, 12, 612, 792, -1);
    // Drops the source memory and zeroes its bytes, so any text still borrowed from the file would
    // no longer read as the expected dictionary.
    direct.mem.reset();
    direct.bytes.assign(direct.bytes.size(), 0);
    EXPECT_EQ(tb::written(copy->value->get("/Resources")), "<<\n/Font <</F1 8 0 R >>\n/ProcSet [/PDF /Text ]\n>>\n");
}

TEST(XObjectDictFromPage, BrokenContentFails)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R] >>");
    b.stream(4, "<< /Filter /FlateDecode >>", "not deflate data");
    Doc doc = loadBuilt(b);
    // A content stream that fails to inflate throws Ex, while a missing object is skipped as in
    // the row table.
    EXPECT_THROW(XObjectDict::fromPage(*doc->pageList[0], *doc, 5, 612, 792, -1), Ex);
}

TEST(XObjectDict, AppearanceForm)
{
    const std::string content = "0 0 1 rg 0 0 50 20 re f";
    // A null matrix gives an identity /Matrix and a /Resources holding only /ProcSet [/PDF]. BBox
    // values are written with three decimals, so 20.5 becomes 20.500.
    XObjectDict form(9, nullptr, BBox{0, 0, 50, 20.5}, content.data(), static_cast<int>(content.size()));
    EXPECT_EQ(plain(form), content);
    EXPECT_TRUE(form.modified);
    EXPECT_EQ(tb::written(form.value.get()),
              "<<\n/Resources <</ProcSet [/PDF] >>\n/Matrix [1 0 0 1 0 0 ]\n/FormType 1 \n/Filter /FlateDecode \n"
              "/BBox [0.000 0.000 50.000 20.500 ]\n/Subtype /Form \n/Type /XObject \n/Length " +
                  std::to_string(form.bytes.size()) + " \n>>\n");

    // A given matrix is written as passed, here a quarter turn.
    XObjectDict rotated(9, Tok::newMatrix(0, 1, -1, 0, 0, 0), BBox{0, 0, 10, 10}, "x", 1);
    EXPECT_EQ(tb::written(rotated.value->get("/Matrix")), "[0.000 1.000 -1.000 0.000 0.000 0.000 ]");
}

TEST(XObjectDict, ASecondDictionaryIsAProgramError)
{
    std::string reported;
    // Keeps only Box-kind diagnostics, which carry the assertion text.
    setDiagSink([&](DiagKind kind, std::string_view text) {
        if (kind == DiagKind::Box)
            reported = text;
    });
    XObjectDict form(9, nullptr, BBox{0, 0, 1, 1}, "x", 1);
    // The constructor already wrote the dictionary, so a second writeDict raises ProgramError.
    EXPECT_THROW(form.writeDict(BBox{0, 0, 2, 2}), ProgramError);
    setDiagSink(nullptr);
    // rfind at position 0 checks that the report begins with the assertion prefix.
    EXPECT_EQ(reported.rfind("Assert failed: file xobjectdict.cpp, line ", 0), 0u) << reported;
}

TEST(PageSizes, Table)
{
    struct Row {
        const char16_t* name;
        int perSheet;
        int width;
        int height;
    };
    // Names match regardless of case. A4 at 4 per sheet stays 595x842, but at 2 or 8 it turns to
    // 842x595. Letter at 1 or 3 stays 612x791, and Ledger and Tabloid share one size.
    const Row rows[] = {
        {u"a4", 4, 595, 842},       {u"A4", 2, 842, 595},         {u"A4", 8, 842, 595},
        {u"Letter", 1, 612, 791},   {u"LETTER", 3, 612, 791},     {u"4A", 1, 4768, 6741},
        {u"A3+", 1, 933, 1369},     {u"C7/6", 1, 230, 459},       {u"DL", 1, 312, 624},
        {u"A3 extra", 1, 914, 1262}, {u"a4 EXTRA", 1, 667, 914},  {u"Legal", 1, 612, 1009},
        {u"Executive", 1, 539, 720}, {u"Ledger", 1, 791, 1225},   {u"Tabloid", 1, 791, 1225},
        {u"B0", 1, 2835, 4008},     {u"C4", 1, 649, 918},         {u"SRA0", 1, 2551, 3628},
        {u"RA0", 1, 2438, 3458},    {u"A10", 1, 74, 105},         {u"B10", 1, 88, 125},
    };
    for (const Row& r : rows) {
        int width = 0;
        int height = 0;
        EXPECT_TRUE(parsePageSize(r.name, r.perSheet, width, height)) << toNarrow(r.name);
        EXPECT_EQ(width, r.width) << toNarrow(r.name);
        EXPECT_EQ(height, r.height) << toNarrow(r.name);
    }
    // Null, empty, a bare series letter, A11, a trailing blank and an unknown name are all
    // refused.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u"A", u"A11", u"A4 ", u"Folio"}) {
        int width = -1;
        int height = -1;
        EXPECT_FALSE(parsePageSize(name, 1, width, height)) << (name ? toNarrow(name) : "null");
        // On refusal the outputs are left as they were, still -1.
        EXPECT_EQ(width, -1);
    }
}
