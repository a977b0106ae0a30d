// Damaged files that qpdf reads (tests/data/reader/damaged_*.pdf, made by make_fixtures.py from
// clean files): each opens with every page the file holds, and a full save, with the file's own
// security handler when it is encrypted, gives a file that qpdf checks clean, with qpdf's page count
// for the input and the text of qpdf's own rewrite of it. An open never shows fewer pages than the
// file holds without failing.
#include "base/ex.h"
#include "base/files.h"
#include "base/membuffer.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"
#include "pdfbuild.h"
#include "support/exmessage.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Damaged {
    const char* name;
    int pages; // what the file holds (qpdf --show-npages agrees)
    const char* damage;
};

const Damaged kDamaged[] = {
    {"damaged_prev_loop", 30, "an update whose /Prev names itself hides every page"},
    {"damaged_bad_entry", 1, "the page's table entry is not a number; a stream lacks endobj"},
    {"damaged_pages_direct", 2, "the catalog's /Pages is a direct dictionary"},
    {"damaged_root_direct", 2, "the trailer's /Root is a direct dictionary"},
    {"damaged_no_header", 2, "no %PDF- header and an unreadable table"},
    {"damaged_types", 4, "a node /Type /Node, pages without /Type /Page, an object stream /Type /ObjectStream"},
    {"damaged_crypt_filter", 2, "AES file whose crypt filter has no /Length"},
    {"damaged_encrypt_length", 2, "RC4 128-bit file with /Length 127"},
    {"damaged_encrypt_length40", 2, "RC4 40-bit file with /Length 41"},
    {"damaged_prev_not_integer", 4, "an update's /Prev is a string"},
    {"damaged_xref_lost", 3, "no xref keyword; the font sits in an object stream"},
};

void PrintTo(const Damaged& d, std::ostream* os)
{
    *os << d.name;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::string pdftotext(const std::string& path)
{
    return runPeer("{ pdftotext " + quoted(path) + " - 2>/dev/null; }").output;
}

int qpdfPages(const std::string& path)
{
    const PeerResult r = runPeer("{ qpdf --show-npages " + quoted(path) + " 2>/dev/null; }");
    try {
        return std::stoi(r.output);
    } catch (const std::exception&) {
        return -1;
    }
}

long countOf(const std::string& text, const std::string& word)
{
    long n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

class DamagedFiles : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedFiles, OpenAndFullSaveKeepEveryPage)
{
    const Damaged& d = GetParam();
    SCOPED_TRACE(d.damage);
    const std::string input = std::string(RQ_TEST_DATA) + "/reader/" + d.name + ".pdf";
    int size = 0;
    const auto bytes = readWholeFile(input, size);
    ASSERT_TRUE(bytes);

    std::unique_ptr<PdfMem> doc;
    try {
        doc = std::make_unique<PdfMem>(bytes.get(), size, nullptr);
    } catch (const Ex& e) {
        FAIL() << "open failed: " << e.what();
    }
    ASSERT_FALSE(doc->passwordFailed);
    EXPECT_EQ(doc->pageList.count(), d.pages);

    MemBuffer saved;
    PdfWriter writer(*doc);
    ASSERT_TRUE(writer.save(saved, doc->security.get(), false));

    if (!havePeer("qpdf") || !havePeer("pdftotext") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "qpdf or poppler-utils not installed";
    EXPECT_EQ(qpdfPages(input), d.pages);
    TempFile out, rewrite;
    out.write(std::string(saved.view()));
    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(qpdfPages(out.path()), d.pages);
    // poppler reads what we wrote, encrypted files with their empty user password included.
    EXPECT_EQ(pageCountOf(pdfinfoPages(out.path(), 1)), d.pages);
    runPeer("qpdf " + quoted(input) + " " + quoted(rewrite.path()) + " 2>/dev/null");
    // One form feed per page, every page with its text.
    const std::string text = pdftotext(out.path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), d.pages) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), countOf(text, "Page")) << text;
    // qpdf keeps some damage as it stands (a /Pages or /Root written in place), which poppler then
    // cannot read: its rewrite is compared where poppler reads it.
    const std::string qpdfText = pdftotext(rewrite.path());
    if (qpdfText.find("Page") != std::string::npos) {
        EXPECT_EQ(text, qpdfText);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedFiles, testing::ValuesIn(kDamaged),
                         [](const testing::TestParamInfo<Damaged>& info) { return std::string(info.param.name); });

// Where nothing in the file holds a page the tree names, the open fails and says which, rather than
// showing a document with fewer pages.
TEST(DamagedFiles, MissingPageFailsWithAMessage)
{
    const struct {
        const char* what;
        const char* kids;
    } rows[] = {
        {"a kid listed in the table but absent from the file", "[3 0 R 4 0 R]"},
        {"a kid beyond the table", "[3 0 R 40 0 R]"},
        {"a kid the table does not list", "[3 0 R 5 0 R]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, std::string("<< /Type /Pages /Kids ") + r.kids + " /Count 2 >>");
        b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
        // Object 4 is listed at the offset of object 3, where a search finds object 3 only.
        b.offsets[4] = b.offsets[3];
        b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 6 /Root 1 0 R >>"));
        const std::string message = messageOf([&] {
            PdfMem doc(b.bytes.data(), static_cast<int>(b.bytes.size()), nullptr);
        });
        EXPECT_NE(message.find("page tree"), std::string::npos) << message;
        EXPECT_NE(message.find("missing"), std::string::npos) << message;
    }
}

// A /Pages (or a /Kids entry) that leads back to the catalog: the catalog is no page, and the open
// says so rather than rewriting it as one.
TEST(DamagedFiles, PageTreeLeadingToTheCatalogFails)
{
    for (const char* pages : {"1 0 R", "2 0 R"}) {
        SCOPED_TRACE(pages);
        PdfBuild b;
        b.obj(1, std::string("<< /Type /Catalog /Pages ") + pages + " >>");
        b.obj(2, "<< /Type /Pages /Kids [1 0 R] /Count 1 >>");
        b.startxref(b.xref({1, 2}, "<< /Size 3 /Root 1 0 R >>"));
        const std::string message = messageOf([&] {
            PdfMem doc(b.bytes.data(), static_cast<int>(b.bytes.size()), nullptr);
        });
        EXPECT_NE(message.find("the page tree leads to the catalog (object 1)"), std::string::npos) << message;
    }
}

// Page trees and catalogs that other readers find where the file does not name them the usual way.
// Each opens with the pages the file holds, and a full save gives qpdf and poppler every one of them.
struct Shape {
    const char* what;
    std::string bytes;
    int pages;
    // Whether qpdf shows these pages too; where it does not, it opens the file with no page (a
    // catalog without a page tree) or refuses it (no catalog).
    bool qpdfReadsThem;
};

const char* const kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";

std::vector<Shape> recoveredShapes()
{
    std::vector<Shape> shapes;
    {
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Count 3 /Kids [<< /Type /Page /Parent 2 0 R /Contents 3 0 R >> "
                 "<< /Type /Page /MediaBox [0 0 300 300] >> "
                 "<< /Type /Pages /Count 1 /Kids [<< /Type /Page >>] >>] /MediaBox [0 0 200 200] >>");
        b.stream(3, "<< >>", "0 0 m 10 10 l S");
        b.startxref(b.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R >>"));
        shapes.push_back({"pages and a /Pages node written in place in /Kids", b.bytes, 3, true});
    }
    {
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids 3 0 R /Count 2 /MediaBox [0 0 200 200] >>");
        b.obj(3, "[<< /Type /Page >> << /Type /Page >>]");
        b.startxref(b.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R >>"));
        shapes.push_back({"pages written in place in a /Kids array of its own", b.bytes, 2, true});
    }
    {
        // The update's trailer writes its /Root in place, over a new page tree; the older one names
        // the old catalog.
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, kPage);
        const int first = b.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R >>");
        b.startxref(first);
        b.obj(4, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
        b.obj(5, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] >>");
        b.startxref(b.xref({4, 5}, "<< /Size 6 /Prev " + std::to_string(first) +
                                        " /Root << /Type /Catalog /Pages 4 0 R >> >>"));
        shapes.push_back({"the newest trailer's /Root is written in place", b.bytes, 2, true});
    }
    {
        // The other way round: the update's /Root names an object the file lacks.
        PdfBuild b;
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, kPage);
        const int first = b.xref({2, 3}, "<< /Size 4 /Root << /Type /Catalog /Pages 2 0 R >> >>");
        b.startxref(first);
        b.startxref(b.xref({3}, "<< /Size 4 /Prev " + std::to_string(first) + " /Root 1 0 R >>"));
        shapes.push_back({"an older trailer's /Root written in place stands in for a lost one", b.bytes, 1, false});
    }
    for (const char* catalog : {"<< /Type /Catalog >>", "<< /Type /Catalog /Pages 9 0 R >>"}) {
        PdfBuild b;
        b.obj(1, catalog);
        b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
        b.obj(3, kPage);
        b.obj(4, kPage);
        // A page-tree node that is no root: it has a /Parent.
        b.obj(5, "<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>");
        b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R >>"));
        shapes.push_back({std::string(catalog).find("/Pages") == std::string::npos
                              ? "the catalog has no /Pages: the /Pages without /Parent is the tree"
                              : "the catalog's /Pages names a missing object",
                          b.bytes, 2, false});
    }
    {
        PdfBuild b;
        b.obj(1, "<< /Pages 2 0 R /PageMode /UseNone >>");
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, kPage);
        b.startxref(b.xref({1, 2, 3}, "<< /Size 4 >>"));
        shapes.push_back({"no /Root, and the catalog has no /Type", b.bytes, 1, false});
    }
    {
        PdfBuild b;
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, kPage);
        b.raw("trailer\n<< /Size 4 >>\n%%EOF\n");
        shapes.push_back({"a broken file with a page tree and no catalog", b.bytes, 1, false});
    }
    {
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 8 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, kPage);
        b.raw("trailer\n<< /Size 4 >>\n%%EOF\n");
        shapes.push_back({"a broken file whose catalog names a missing page tree", b.bytes, 1, false});
    }
    return shapes;
}

TEST(DamagedFiles, CatalogAndPageTreeAreFoundWhereTheFileHoldsThem)
{
    const bool peers = havePeer("qpdf") && havePeer("pdfinfo");
    for (const Shape& shape : recoveredShapes()) {
        SCOPED_TRACE(shape.what);
        std::unique_ptr<PdfMem> doc;
        try {
            doc = std::make_unique<PdfMem>(shape.bytes.data(), static_cast<int>(shape.bytes.size()), nullptr);
        } catch (const Ex& e) {
            ADD_FAILURE() << "open failed: " << e.what();
            continue;
        }
        EXPECT_EQ(doc->pageList.count(), shape.pages);
        // Every page has a box of its own or inherits one from its parent: none falls back to 612.
        for (PageDict* page : doc->pageList)
            EXPECT_NE(page->width, 612) << "page " << page->objectNumber;
        MemBuffer saved;
        PdfWriter writer(*doc);
        ASSERT_TRUE(writer.save(saved, nullptr, false));
        if (!peers)
            continue;
        TempFile input, out;
        input.write(shape.bytes);
        out.write(std::string(saved.view()));
        if (shape.qpdfReadsThem) {
            EXPECT_EQ(qpdfPages(input.path()), shape.pages);
        }
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(qpdfPages(out.path()), shape.pages);
        EXPECT_EQ(pageCountOf(pdfinfoPages(out.path(), 1)), shape.pages);
    }
    if (!peers)
        GTEST_SKIP() << "qpdf or poppler-utils not installed";
}

// Where the file holds no catalog or no page tree at all, the open still fails and says which.
TEST(DamagedFiles, NothingToFindKeepsTheMessage)
{
    const struct {
        const char* catalog;
        const char* trailer;
        const char* message;
    } rows[] = {
        {"<< /Type /Info >>", "<< /Size 4 /Info 1 0 R >>", "no catalog object found"},
        {"<< /Type /Catalog >>", "<< /Size 4 /Root 1 0 R >>", "Pages in Catalog not found"},
        {"<< /Type /Catalog /Pages 9 0 R >>", "<< /Size 4 /Root 1 0 R >>", "page tree root 9 is missing"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.catalog);
        PdfBuild b;
        b.obj(1, r.catalog);
        // A page whose tree root is lost: no /Pages node is left to stand in.
        b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
        b.startxref(b.xref({1, 3}, r.trailer));
        const std::string message = messageOf([&] {
            PdfMem doc(b.bytes.data(), static_cast<int>(b.bytes.size()), nullptr);
        });
        EXPECT_NE(message.find(r.message), std::string::npos) << message;
    }
}

} // namespace
