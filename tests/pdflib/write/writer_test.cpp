#include "base/ex.h"
#include "base/membuffer.h"
#include "base/seams.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"
#include "pdflib/read/pdfbuild.h"
#include "support/fakecrypt.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::unique_ptr<PdfMem> load(const std::string& bytes)
{
    return std::make_unique<PdfMem>(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

// Catalog 1, a two-level page tree (2 -> 5 -> page 3), a content stream 4, an unreachable object 6,
// and an /Info 7.
std::string smallFile()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [5 0 R] /Count 1 >>");
    b.obj(5, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>");
    b.obj(3, "<< /Type /Page /Parent 5 0 R /Contents 4 0 R >>");
    b.stream(4, "<< >>", "0 0 m 10 10 l S");
    b.obj(6, "(nobody names me)");
    b.obj(7, "<< /Title (t) >>");
    b.startxref(b.xref({1, 2, 3, 4, 5, 6, 7}, "<< /Size 8 /Root 1 0 R /Info 7 0 R >>"));
    return b.bytes;
}

std::string fullSave(PdfMem& doc, PdfCrypt* security = nullptr)
{
    MemBuffer out;
    PdfWriter writer(doc);
    writer.save(out, security, false);
    return std::string(out.view());
}

// The cross-reference section of an incremental update of `doc`, with `last` as the loaded file's
// last object number.
std::string updateSection(PdfMem& doc, int last)
{
    MemBuffer out;
    out.write("(the loaded file's bytes)\n");
    PdfWriter writer(doc);
    doc.numbered = true;
    writer.highestWritten = last;
    writer.prevXref = 99;
    writer.save(out, nullptr, true);
    const std::string text(out.view());
    const size_t at = text.find("xref\n");
    return text.substr(at, text.find("trailer") - at);
}

} // namespace

TEST(PdfWriter, FullSaveGoldenBytes)
{
    std::string out;
    auto doc = load(smallFile());
    {
        const FixedSeams seams(1'700'000'000, 4242, 7);
        out = fullSave(*doc);
    }
    // The page tree is one /Pages object 1; the copies take 3, 5, 7, 9 (page, its content, catalog,
    // /Info) with placeholders between; the unreachable object 6 is gone.
    const std::string expected =
        "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n% created by Ravenquill from Hollowel Software  - ver [] build [711]\n"
        "1 0 obj\n<<\n/Kids [3 0 R ]\n/Count 1 \n/Type /Pages \n>>\nendobj\n"
        "2 0 obj\n0 \nendobj\n"
        "3 0 obj\n<<\n/MediaBox [0 0 200 100 ]\n/Type /Page \n/Parent 1 0 R \n/Contents 5 0 R \n>>\nendobj\n"
        "4 0 obj\n0 \nendobj\n"
        "5 0 obj\n<</Length 15 >>\nstream\n0 0 m 10 10 l S\nendstream\nendobj\n"
        "6 0 obj\n0 \nendobj\n"
        "7 0 obj\n<<\n/Type /Catalog \n/Pages 1 0 R \n>>\nendobj\n"
        "8 0 obj\n0 \nendobj\n"
        "9 0 obj\n<</Title (t)>>\nendobj\n"
        "xref\n0 10\n0000000000 65535 f \n0000000084 00000 n \n0000000144 00000 n \n0000000162 00000 n \n"
        "0000000253 00000 n \n0000000271 00000 n \n0000000335 00000 n \n0000000353 00000 n \n"
        "0000000404 00000 n \n0000000422 00000 n \n"
        "trailer\n<<\n/Size 10\n/Root 7 0 R\n/Info 9 0 R\n"
        "/ID [<e96cf30469e9cb9456d4e547c635af69><e96cf30469e9cb9456d4e547c635af69>]\n"
        ">>\nstartxref\n452\n%%EOF\n";
    EXPECT_EQ(out, expected);

    // The document now holds the new numbering: a second save writes the same objects again.
    EXPECT_TRUE(doc->numbered);
    EXPECT_EQ(doc->catalog, 7);
    {
        const FixedSeams seams(1'700'000'000, 4242, 7);
        EXPECT_EQ(fullSave(*doc), expected);
    }

    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile file;
    file.write(out);
    const PeerResult check = runPeer("qpdf --check " + file.path());
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST(PdfWriter, IncrementalSubsections)
{
    struct Row {
        const char* what;
        std::vector<int> changed;
        int added; // new objects appended past the loaded last one
        const char* section;
    };
    // "%" stands for an in-use entry (an offset, then " 00000 n ").
    const Row rows[] = {
        {"no change", {}, 0, "xref\n0 1\n0000000000 65535 f \n"},
        {"object 1", {1}, 0, "xref\n0 2\n0000000000 65535 f \n%\n"},
        {"objects 5 and 7", {5, 7}, 0, "xref\n5 1\n%\n7 1\n%\n"},
        {"a run and a gap", {2, 3, 5}, 0, "xref\n2 2\n%\n%\n5 1\n%\n"},
        {"new objects above the last", {5}, 2, "xref\n5 1\n%\n8 2\n%\n%\n"},
        {"a run into the new objects", {7}, 2, "xref\n7 3\n%\n%\n%\n"},
    };
    for (const auto& r : rows) {
        auto doc = load(smallFile());
        for (int n : r.changed)
            doc->objects.get(n)->modified = true;
        for (int i = 0; i < r.added; ++i)
            doc->newObject()->modified = true;
        const std::string section = updateSection(*doc, 7);
        std::string shape;
        for (size_t i = 0; i < section.size();) {
            const size_t end = section.find('\n', i);
            const std::string line = section.substr(i, end - i);
            shape += line.size() == 19 && line.substr(10) == " 00000 n " ? "%" : line;
            shape += '\n';
            i = end + 1;
        }
        EXPECT_EQ(shape, r.section) << r.what;
    }
}

TEST(PdfWriter, UnreachableAndDanglingObjectsAreLeftOut)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 40 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Annots [30 0 R] >>");
    b.startxref(b.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R /Info 50 0 R >>"));
    auto doc = load(b.bytes);
    const std::string out = fullSave(*doc);
    EXPECT_NE(out.find("/Annots [null ]"), std::string::npos) << out;
    EXPECT_NE(out.find("/Metadata null"), std::string::npos) << out;
    EXPECT_EQ(out.find("/Info"), std::string::npos) << out;
}

TEST(PdfWriter, FailedFullSaveLeavesTheDocumentWhole)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [7 0 R] /Count 2 >>");
    b.obj(7, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>");
    b.obj(3, "<< /Type /Page /Parent 7 0 R /Contents 5 0 R /Annots [9 0 R] >>");
    b.obj(4, "<< /Type /Page /Contents 5 0 R >>"); // no /Parent: the save gives it one
    b.stream(5, "<< >>", "q Q");
    b.startxref(b.xref({1, 2, 7, 3, 4, 5}, "<< /Size 10 /Root 1 0 R >>"));
    auto doc = load(b.bytes);
    std::vector<std::string> before;
    for (int n : {1, 2, 3, 4, 5, 7})
        before.push_back(tb::written(doc->objects.getValue(n)));

    // The sink takes the header and refuses the rest: the save fails after every object was copied.
    struct FailingSink : WriteBytes {
        MemBuffer taken;
        bool writeBytes(const void* data, int length) override
        {
            return taken.size() + length <= 150 && taken.writeBytes(data, length);
        }
        char lastByte() const override { return taken.lastByte(); }
        int size() const override { return taken.size(); }
    } sink;
    PdfWriter writer(*doc);
    EXPECT_THROW(writer.save(sink, nullptr, false), Ex);

    int i = 0;
    for (int n : {1, 2, 3, 4, 5, 7}) {
        ASSERT_NE(doc->objects.get(n), nullptr) << n;
        EXPECT_EQ(doc->objects.get(n)->objectNumber, n);
        EXPECT_EQ(tb::written(doc->objects.getValue(n)), before[i++]) << n;
    }
    EXPECT_FALSE(doc->numbered);
    EXPECT_EQ(doc->objects.get(5)->referencedBy.count(), 2); // both pages refer to it again

    // Whole again, the document saves; the page without /Parent now has one.
    const std::string out = fullSave(*doc);
    EXPECT_NE(out.find("/Kids [3 0 R 7 0 R ]"), std::string::npos) << out;
    EXPECT_EQ(tb::written(doc->pageList[1]->value->get("/Parent")), "1 0 R ");
    EXPECT_NE(out.find("/Annots [null ]"), std::string::npos);
}

// A damaged file (found by fuzzing) that loads without a usable page tree, saved by a caller that
// reads the document directly: the copy's catalog still holds a direct /Pages whose kids name no
// object, so loading the copy fails after it has replaced values. The save fails, and undoing the
// renumbering touches nothing that the failed load freed (AddressSanitizer checks this); every object
// is back under its own number.
TEST(PdfWriter, SaveWhoseCopyCannotLoadItsPagesFreesNothingStillInUse)
{
    const std::string bytes = readFileBytes(RQ_FUZZ_CORPUS "/reader/save_that_cannot_load_its_pages.pdf");
    auto doc = load(bytes);
    // Every object loaded first, as a caller that reads them all does: some of them only load so.
    std::vector<int> present;
    for (int n = 1; n < doc->xref.count(); ++n) {
        try {
            if (doc->getObject(n))
                present.push_back(n);
        } catch (const Ex&) {
        }
    }
    ASSERT_FALSE(present.empty());

    MemBuffer out;
    PdfWriter writer(*doc);
    EXPECT_THROW(writer.save(out, nullptr, false), Ex);
    EXPECT_FALSE(doc->numbered);
    for (int n : present) {
        ASSERT_NE(doc->objects.get(n), nullptr) << n;
        EXPECT_EQ(doc->objects.get(n)->objectNumber, n);
        EXPECT_NE(tb::written(doc->objects.getValue(n)), "");
    }
}

TEST(PdfWriter, EncryptedDocumentKeepsItsHandler)
{
    auto doc = load(smallFile());
    doc->security = std::make_unique<FakeCrypt>(2);
    const std::string out = fullSave(*doc);
    EXPECT_NE(out.find("/Filter /FakeCrypt"), std::string::npos);
    EXPECT_NE(out.find("/Title (T)"), std::string::npos);            // strings went through the handler
    EXPECT_NE(out.find("/Encrypt 10 0 R\n/ID [<11111111111111111111111111111111><"), std::string::npos) << out;
    EXPECT_NE(out.find("%PDF-1.7"), std::string::npos);
}

// A link on the first page reaches the last page before the page tree does: the last page keeps its
// place in /Kids, and the copy does not follow its /Parent into the old tree.
TEST(PdfWriter, PageReachedThroughALinkFirst)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [10 0 R 5 0 R] /Count 3 >>");
    b.obj(10, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>");
    b.obj(3, "<< /Type /Page /Parent 10 0 R /Annots [6 0 R] >>");
    b.obj(4, "<< /Type /Page /Parent 10 0 R >>");
    b.obj(5, "<< /Type /Page /Parent 2 0 R >>");
    b.obj(6, "<< /Type /Annot /Subtype /Link /Dest [5 0 R /Fit] >>");
    b.obj(7, "(filler)").obj(8, "(filler)").obj(9, "(filler)");
    b.startxref(b.xref({1, 2, 10, 3, 4, 5, 6, 7, 8, 9}, "<< /Size 11 /Root 1 0 R >>"));
    auto doc = load(b.bytes);
    const std::string out = fullSave(*doc);
    // Page 3 -> 3, its link -> 5, the linked page -> 7, then page 4 -> 9.
    EXPECT_NE(out.find("1 0 obj\n<<\n/Kids [3 0 R 9 0 R 7 0 R ]\n/Count 3 \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("/Type /Pages \n/Parent"), std::string::npos) << "an old intermediate node was copied";
    ASSERT_EQ(doc->pageList.count(), 3);
    EXPECT_EQ(doc->pageList[2]->objectNumber, 7);
    if (havePeer("qpdf")) {
        TempFile file;
        file.write(out);
        const PeerResult check = runPeer("qpdf --check " + file.path());
        EXPECT_EQ(check.exitCode, 0) << check.output;
    }
}

// An object the reader could not parse keeps its bytes: an update writes no placeholder over it, and
// its entry stays where the older section has it.
TEST(PdfWriter, UpdateLeavesUnparsedObjectsAlone)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Extra 4 0 R >>");
    // A length that is no number, and no "endstream" to take one from: skipped.
    b.obj(4, "<< /Length 5 0 R >>\nstream\nxx");
    b.obj(5, "(five)");
    b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R >>"));
    auto doc = load(b.bytes);
    ASSERT_EQ(doc->objects.get(4), nullptr);
    doc->objects.get(5)->modified = true;
    doc->newObject()->modified = true; // object 6, past the loaded file's last one
    const std::string section = updateSection(*doc, 5);
    EXPECT_EQ(section.find("4 1\n"), std::string::npos) << section;
    EXPECT_NE(section.find("5 2\n"), std::string::npos) << section;
}
