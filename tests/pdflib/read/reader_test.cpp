#include "base/ex.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/read/pdfmem.h"
#include "pdfbuild.h"
#include "support/tokbuild.h"

#include "support/exmessage.h"

#include <gtest/gtest.h>

namespace {

const char* kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const char* kTwoPages = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";

// The optional status pointer goes to PdfMem; JunkBeforeTheHeader expects 2 in it when a file with
// no header is refused.
std::unique_ptr<PdfMem> load(const std::string& bytes, int* status = nullptr)
{
    return std::make_unique<PdfMem>(bytes.data(), static_cast<int>(bytes.size()), status);
}

std::string valueOf(PdfMem& doc, int n)
{
    PdfObject* o = doc.getObject(n);
    return o ? tb::written(o->value.get()) : "<none>";
}

// A two-page document: object 3 is a letter page, object 4 an A5 landscape page.
PdfBuild twoPages()
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, kTwoPages);
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 420] /StructParents 3 >>");
    return b;
}

} // namespace

TEST(Reader, ClassicFile)
{
    PdfBuild b = twoPages();
    // The /ID pair mixes a hex string and a literal string: <0102> gives the two bytes checked in
    // id0 and (ab) gives id1.
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R /ID [<0102> (ab)] >>"));
    auto doc = load(b.bytes);
    EXPECT_DOUBLE_EQ(doc->version, 1.7);
    EXPECT_EQ(doc->catalog, 1);
    EXPECT_EQ(doc->pages, 2);
    ASSERT_EQ(doc->pageList.count(), 2);
    // Index 1 is object 4, whose /MediaBox [0 0 595 420] gives width 595 and height 420.
    EXPECT_EQ(doc->pageList[1]->width, 595);
    EXPECT_EQ(doc->pageList[1]->height, 420);
    EXPECT_EQ(doc->id0, "\x01\x02");
    EXPECT_EQ(doc->id1, "ab");
    // For an entry in use, the xref value is the byte offset that PdfBuild recorded when it wrote
    // the object.
    EXPECT_EQ(doc->xref.get(3).value, b.offsets[3]);
    // Unsigned documents lose the structure keys of their pages.
    EXPECT_EQ(doc->pageList[1]->value->get("/StructParents"), nullptr);
    EXPECT_FALSE(doc->xrefRecovered());
    EXPECT_TRUE(doc->warnings().empty());
}

TEST(Reader, IncrementalUpdateNewestWinsAndRootNamesTheCatalog)
{
    PdfBuild b = twoPages();
    // The first section's offset is kept because the update's trailer names it with /Prev.
    const int first = b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>");
    b.startxref(first);
    // The update replaces page 3 and adds a new catalog 7 whose page tree 8 holds page 4 only.
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    b.obj(7, "<< /Type /Catalog /Pages 8 0 R >>");
    b.obj(8, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
    b.startxref(b.xref({3, 7, 8}, "<< /Size 9 /Root 7 0 R /Prev " + std::to_string(first) + " >>"));
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->catalog, 7);
    ASSERT_EQ(doc->pageList.count(), 1);
    EXPECT_EQ(doc->pageList[0]->objectNumber, 4);
    // Object 3 is no longer in the page tree, yet it still reads with the update's /MediaBox [0 0
    // 100 100].
    EXPECT_EQ(valueOf(*doc, 3), "<<\n/Type /Page \n/Parent 2 0 R \n/MediaBox [0 0 100 100 ]\n>>\n");
}

TEST(Reader, SubsectionNumberedFromOneThatStartsWithObjectZero)
{
    PdfBuild b = twoPages();
    const int at = static_cast<int>(b.bytes.size());
    char line[32];
    // The subsection claims to start at 1, but its first line is the free head of object 0. The
    // expectations show the reader counts the five entries as objects 0 to 4, so object 1 gets
    // offsets[1] and not the free entry.
    b.raw("xref\n1 5\n0000000000 65535 f \n");
    for (int n = 1; n <= 4; ++n) {
        // Each entry is a 10-digit offset, a 5-digit generation and "n", as a classic table writes
        // it.
        snprintf(line, sizeof line, "%010d 00000 n \n", b.offsets[n]);
        b.raw(line);
    }
    b.raw("trailer\n<< /Size 5 /Root 1 0 R >>\n").startxref(at);
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->xref.count(), 5);
    EXPECT_EQ(doc->xref.get(1).value, b.offsets[1]);
    EXPECT_EQ(doc->pageList.count(), 2);
}

TEST(Reader, CrossReferenceStreamAndObjectStream)
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    // Object 3 (a page) and object 5 sit in object stream 6; the header pairs are separated by runs
    // of spaces and line ends.
    const std::string objects = "<< /Type /Page /Parent 2 0 R >> [1 2 3]";
    // Object 3 is at offset 0 and object 5 at 32, relative to /First. The dictionary is 31 bytes,
    // and then a space, so "[1 2 3]" starts at 32.
    const std::string header = "3  0\r\n5   32 ";
    b.stream(6, "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " >>", header + objects);
    // Each triple is the entry for objects 0 to 8 in turn: type 1 gives an offset, and type 2
    // gives object stream 6 and the index in it. Object 7's own entry is the current end, where
    // this stream is written. Objects 4 and 8 use types 0 and 3.
    const int xs = b.xrefStream(7,
                                {{0, 0, 0}, {1, b.offsets[1], 0}, {1, b.offsets[2], 0}, {2, 6, 0},
                                 {0, 0, 0}, {2, 6, 1}, {1, b.offsets[6], 0}, {1, static_cast<int>(b.bytes.size()), 0},
                                 {3, 0, 0}},
                                "/Root 1 0 R", 9);
    b.startxref(xs);
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->xref.get(3).type, 'c');
    EXPECT_EQ(doc->xref.get(4).type, 0); // type 0 leaves the number open
    // The unknown type 3 of object 8 reads as free, so getObject(8) returns null.
    EXPECT_EQ(doc->xref.get(8).type, 'f');
    EXPECT_EQ(valueOf(*doc, 5), "[1 2 3 ]");
    ASSERT_EQ(doc->pageList.count(), 1);
    EXPECT_EQ(doc->pageList[0]->objectNumber, 3);
    EXPECT_EQ(doc->getObject(8), nullptr);
    // Numbers at or past /Size 9, and negative numbers, throw instead of returning null.
    EXPECT_THROW(doc->getObject(9), Ex);
    EXPECT_THROW(doc->getObject(-1), Ex);
}

TEST(Reader, ObjectStreamsCountAgainstTheDocumentsDecodeBudget)
{
    // The page sits in an object stream stored in hex, some 60 bytes once decoded.
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    const std::string header = "3 0 ";
    const std::string data = header + "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    std::string hex;
    for (unsigned char c : data)
        hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    b.stream(6, "<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " /Filter /ASCIIHexDecode >>",
             hex + ">");
    const int xs = b.xrefStream(
        7, {{0, 0, 0}, {1, b.offsets[1], 0}, {1, b.offsets[2], 0}, {2, 6, 0}, {0, 0, 0}, {0, 0, 0}, {1, b.offsets[6], 0},
            {1, static_cast<int>(b.bytes.size()), 0}},
        "/Root 1 0 R", 8);
    b.startxref(xs);

    // The decoded data is 59 bytes: the 4-byte header and a 55-byte dictionary. It fits the
    // default budget but not a budget of 40.
    for (const long long budget : {InputLimits::kDefaultMaxTotalDecodedSize, 40LL}) {
        SCOPED_TRACE(budget);
        InputLimits limits;
        limits.maxTotalDecodedSize = budget;
        if (budget > 40) {
            PdfMem doc(b.bytes.data(), static_cast<int>(b.bytes.size()), nullptr, limits);
            // Opening with the default budget counts exactly the object stream's decoded bytes.
            EXPECT_EQ(doc.decodedSoFar(), static_cast<long long>(data.size()));
            EXPECT_EQ(doc.pageList.count(), 1);
            continue;
        }
        // The page cannot be decoded: the open fails and says why, rather than showing no page.
        const std::string said = messageOf([&] { PdfMem doc(b.bytes.data(), static_cast<int>(b.bytes.size()), nullptr, limits); });
        EXPECT_NE(said.find("exceeds the limit maxTotalDecodedSize (40 bytes)"), std::string::npos) << said;
        // The message must also name the page-tree reference that needed the object.
        EXPECT_NE(said.find("page tree node 2 names object 3"), std::string::npos) << said;
    }
}

TEST(Reader, HybridFileKeepsObjectsOfObjectStreams)
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    const std::string header = "3 0 ";
    b.stream(6, "<< /Type /ObjStm /N 1 /First 4 >>", header + "<< /Type /Page /Parent 2 0 R >>");
    // The stream section lists object 3 in the object stream; the classic table says it is free.
    const int xs = b.xrefStream(7, {{2, 6, 0}}, "/Index [3 1]", 8);
    const int at = static_cast<int>(b.bytes.size());
    char line[32];
    // The classic table lists objects 0 to 3 with 3 free, then a subsection "6 1" for the object
    // stream.
    b.raw("xref\n0 4\n0000000000 65535 f \n");
    for (int n = 1; n <= 2; ++n) {
        snprintf(line, sizeof line, "%010d 00000 n \n", b.offsets[n]);
        b.raw(line);
    }
    b.raw("0000000000 00000 f \n6 1\n");
    snprintf(line, sizeof line, "%010d 00000 n \n", b.offsets[6]);
    b.raw(line);
    // /XRefStm points at the stream section. The expectation shows its compressed entry for 3 wins
    // over the classic free entry.
    b.raw("trailer\n<< /Size 8 /Root 1 0 R /XRefStm " + std::to_string(xs) + " >>\n").startxref(at);
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->xref.get(3).type, 'c');
    ASSERT_EQ(doc->pageList.count(), 1);
}

TEST(Reader, NewestDefinitionWinsOverAnOlderObjectStreamCopy)
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    // "3 0 5 32 " is 9 bytes, matching /First 9; "(old)" follows the 31-byte dictionary and a
    // space.
    b.stream(6, "<< /Type /ObjStm /N 2 /First 9 >>", "3 0 5 32 << /Type /Page /Parent 2 0 R >> (old)");
    const int xs = b.xrefStream(7,
                                {{0, 0, 0}, {1, b.offsets[1], 0}, {1, b.offsets[2], 0}, {2, 6, 0}, {0, 0, 0},
                                 {2, 6, 1}, {1, b.offsets[6], 0}, {1, static_cast<int>(b.bytes.size()), 0}},
                                "/Root 1 0 R", 8);
    b.startxref(xs);
    // The update defines object 5 uncompressed and chains to the stream section through /Prev.
    b.obj(5, "(new)");
    b.startxref(b.xref({5}, "<< /Size 8 /Root 1 0 R /Prev " + std::to_string(xs) + " >>"));
    auto doc = load(b.bytes);
    EXPECT_EQ(valueOf(*doc, 5), "(new)");
    EXPECT_EQ(doc->pageList.count(), 1);
}

TEST(Reader, ObjectStreamHoldingAStreamFails)
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    // The page tree is empty, so the load succeeds and only object 3 is dropped with a warning.
    b.stream(6, "<< /Type /ObjStm /N 1 /First 4 >>", "3 0 << /Length 1 >> stream\nx\nendstream");
    const int xs = b.xrefStream(7,
                                {{0, 0, 0}, {1, b.offsets[1], 0}, {1, b.offsets[2], 0}, {2, 6, 0}, {0, 0, 0},
                                 {0, 0, 0}, {1, b.offsets[6], 0}, {1, static_cast<int>(b.bytes.size()), 0}},
                                "/Root 1 0 R", 8);
    b.startxref(xs);
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->objects.get(3), nullptr);
    EXPECT_NE(doc->warnings().front().find("Stream in compressed object stream not allowed"), std::string::npos);
}

TEST(Reader, WrongStartxrefIsRecoveredByScanningBack)
{
    PdfBuild b = twoPages();
    b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>");
    // Offset 7 lies in the header, so the table is found by scanning back from the end.
    b.startxref(7); // points into the header
    auto doc = load(b.bytes);
    EXPECT_TRUE(doc->xrefRecovered());
    EXPECT_EQ(doc->pageList.count(), 2);
}

TEST(Reader, WrongOffsetsAreFoundAndStreamLengthsTakenFromEndstream)
{
    PdfBuild b = twoPages();
    // /Length 4 is wrong: the data is 9 bytes long.
    b.obj(5, "<< /Length 4 >>\nstream\nBT 1 Tf ET\nendstream");
    for (int shift : {5, -5}) {
        PdfBuild s = b;
        // The third argument moves every offset by `shift` bytes, so each object is found 5 bytes
        // past or before where it really starts. Each run uses a copy, so b.offsets still holds
        // the true offsets.
        s.startxref(s.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R >>", shift));
        auto doc = load(s.bytes);
        EXPECT_EQ(doc->pageList.count(), 2) << shift;
        auto* stream = dynamic_cast<StreamDict*>(doc->getObject(5));
        ASSERT_NE(stream, nullptr) << shift;
        EXPECT_EQ(doc->xref.get(5).value, b.offsets[5]) << shift;
        if (shift > 0) { // found by the backward scan: the length is not trusted
            EXPECT_EQ(stream->bytes.view(), "BT 1 Tf ET");
            // /Length is rewritten to 10, the length of "BT 1 Tf ET" as taken up to endstream.
            EXPECT_EQ(stream->value->get("/Length")->intValue, 10);
        }
    }
}

TEST(Reader, JunkBeforeTheHeader)
{
    PdfBuild b = twoPages();
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>"));
    // Offsets count from the header; the junk makes every one of them wrong in the raw bytes, and
    // startxref names a place inside the junk.
    const std::string junk(300, 'J');
    // The 300 junk bytes move every object and the table 300 bytes further than the written
    // offsets say.
    auto doc = load(junk + b.bytes);
    EXPECT_EQ(doc->pageList.count(), 2);
    EXPECT_EQ(valueOf(*doc, 1), "<<\n/Type /Catalog \n/Pages 2 0 R \n>>\n");
    // Read as the file means it, not found by scanning and then read from the wrong base: nothing
    // is repaired, so an update chains to the section with /Prev.
    EXPECT_FALSE(doc->xrefRepaired()) << ::testing::PrintToString(doc->warnings());
    // The entries keep the header-relative offsets, so the reader reads them from a base at the
    // header instead of rewriting them.
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(doc->xref.get(n).value, b.offsets[n]) << n;

    int status = 0;
    // A file with no header at all is refused with an Ex and status 2.
    EXPECT_THROW(load(std::string(2000, 'x'), &status), Ex);
    EXPECT_EQ(status, 2);
}

TEST(Reader, HostileStructuresEnd)
{
    struct Row {
        const char* what;
        std::function<std::string()> make;
        int pages; // -1: the load fails with an Ex
    };
    // Each row builds a file with a loop or an out-of-range value; loading must end and find the
    // listed number of pages.
    const Row rows[] = {
        {"/Prev names its own section",
         [] {
             PdfBuild b = twoPages();
             const int at = static_cast<int>(b.bytes.size());
             // `at` is where this section is written, so its /Prev names itself.
             b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R /Prev " + std::to_string(at) + " >>"));
             return b.bytes;
         },
         2},
        {"two sections name each other",
         [] {
             PdfBuild b = twoPages();
             const int first = static_cast<int>(b.bytes.size());
             // first + 126 is taken as where the second section starts, so the two /Prev entries
             // point at each other.
             const std::string second = std::to_string(first + 126);
             b.xref({1, 2}, "<< /Size 5 /Root 1 0 R /Prev " + second + " >>");
             const int at = b.xref({3, 4}, "<< /Size 5 /Prev " + std::to_string(first) + " >>");
             b.startxref(at);
             return b.bytes;
         },
         2},
        {"/Length refers to its own object",
         [] {
             PdfBuild b = twoPages();
             // The stream's /Length refers to object 5 itself.
             b.obj(5, "<< /Length 5 0 R >>\nstream\nxx\nendstream");
             b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R >>"));
             return b.bytes;
         },
         2},
        {"/Kids cycle",
         [] {
             PdfBuild b;
             b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
             b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
             // Node 5 lists the root and itself; only page 3 is a real page, giving one page.
             b.obj(5, "<< /Type /Pages /Kids [2 0 R 5 0 R] /Count 1 >>");
             b.startxref(b.xref({1, 2, 3, 5}, "<< /Size 6 /Root 1 0 R >>"));
             return b.bytes;
         },
         1},
        {"/Parent cycle",
         [] {
             PdfBuild b;
             // Node 2's /Parent is 5 and 5's /Parent is 2, so any walk up for inherited keys must
             // stop.
             b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 5 0 R >>");
             b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
             b.obj(5, "<< /Parent 2 0 R /Rotate 90 >>");
             b.startxref(b.xref({1, 2, 3, 5}, "<< /Size 6 /Root 1 0 R >>"));
             return b.bytes;
         },
         1},
        {"object stream inside itself",
         [] {
             PdfBuild b;
             b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
             b.stream(6, "<< /Type /ObjStm /N 1 /First 4 >>", "3 0 (x)");
             const int xs = b.xrefStream(
                 7,
                 {{0, 0, 0}, {1, b.offsets[1], 0}, {1, b.offsets[2], 0}, {2, 6, 0}, {0, 0, 0}, {0, 0, 0}, {2, 6, 1},
                  {1, static_cast<int>(b.bytes.size()), 0}},
                 "/Root 1 0 R", 8);
             b.startxref(xs);
             return b.bytes;
         },
         0},
        {"huge subsection numbers",
         [] {
             PdfBuild b = twoPages();
             const int at = b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>");
             std::string bytes = b.bytes;
             // The "0 1" subsection header becomes "4000000000 5", a start number beyond the range
             // of int.
             bytes.replace(bytes.find("xref\n0 1\n"), 9, "xref\n4000000000 5\n");
             b.bytes = bytes;
             b.startxref(at);
             return b.bytes;
         },
         2}, // the table cannot be read: it is rebuilt from the objects of the file
    };
    for (const auto& r : rows) {
        const std::string bytes = r.make();
        if (r.pages < 0) {
            EXPECT_THROW(load(bytes), Ex) << r.what;
            continue;
        }
        // A throw is turned into a failure for that row, so later rows still run.
        try {
            auto doc = load(bytes);
            EXPECT_EQ(doc->pageList.count(), r.pages) << r.what;
        } catch (const Ex& e) {
            ADD_FAILURE() << r.what << ": " << e.getMessage();
        }
    }
}

// Every offset of a large table is wrong: each object is found through the one index of object
// headers, not by a search through the whole file per object.
TEST(Reader, ManyMisplacedObjectsLoadInOnePass)
{
    constexpr int kObjects = 20'000;
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>").obj(3, "<< /Type /Page /Parent 2 0 R >>");
    // Objects 4 to 19,999 are small arrays holding their own number, which valueOf checks for the
    // last one.
    for (int n = 4; n < kObjects; ++n) {
        std::string array = "[";
        array += std::to_string(n);
        array += ']';
        b.obj(n, array);
    }
    // Every offset is 0: only the search for the exact header text finds each object.
    const int at = static_cast<int>(b.bytes.size());
    // One subsection covers objects 0 to 19,999, with every in-use offset 0.
    b.raw("xref\n0 " + std::to_string(kObjects) + "\n0000000000 65535 f \n");
    for (int n = 1; n < kObjects; ++n)
        b.raw("0000000000 00000 n \n");
    b.raw("trailer\n<< /Size " + std::to_string(kObjects) + " /Root 1 0 R >>\n").startxref(at);
    auto doc = load(b.bytes);
    EXPECT_EQ(doc->pageList.count(), 1);
    EXPECT_EQ(valueOf(*doc, kObjects - 1), "[" + std::to_string(kObjects - 1) + " ]");
    // The recovered entry is rewritten with the offset where object 500 really starts.
    EXPECT_EQ(doc->xref.get(500).value, b.offsets[500]);
}

TEST(PageTree, InheritanceAndBoxes)
{
    PdfBuild b;
    b.obj(1, kCatalog);
    b.obj(2, "<< /Kids 9 0 R /Count 2 /Rotate 90 /Annots [] /Resources << /Font << >> >> >>"); // no /Type
    b.obj(9, "[5 0 R]");
    b.obj(5, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 /Resources 6 0 R /MediaBox [0 0 612 792] >>");
    b.obj(6, "<< /ProcSet [/PDF] >>");
    // The /CropBox [10 10 210 310] sets the page's size and origin: 200 by 300 at (10, 10).
    b.obj(3, "<< /Type /Page /Parent 5 0 R /CropBox [10 10 210 310] >>");
    // The corners are given in reverse, and the expectations show them normalised: width 612, left
    // 0.
    b.obj(4, "<< /Type /Page /Parent 5 0 R /MediaBox [612 792 0 0] /Rotate 180 >>");
    b.startxref(b.xref({1, 2, 9, 5, 6, 3, 4}, "<< /Size 10 /Root 1 0 R >>"));
    auto doc = load(b.bytes);
    ASSERT_EQ(doc->pageList.count(), 2);
    PageDict& p3 = *doc->pageList[0];
    EXPECT_EQ(p3.width, 200);
    EXPECT_EQ(p3.height, 300);
    EXPECT_EQ(p3.left, 10);
    EXPECT_EQ(p3.bottom, 10);
    // The parent's /Resources wins over the grandparent's; the rest comes from the grandparent.
    EXPECT_EQ(tb::written(p3.value->get("/Resources")), "6 0 R ");
    EXPECT_EQ(tb::written(p3.value->get("/Rotate")), "90 ");
    EXPECT_EQ(tb::written(p3.value->get("/Annots")), "[]");
    EXPECT_NE(p3.value->get("/MediaBox"), nullptr);
    EXPECT_TRUE(p3.modified); // a reference was set through the table
    PageDict& p4 = *doc->pageList[1];
    EXPECT_EQ(p4.width, 612);
    EXPECT_EQ(p4.left, 0);
    EXPECT_EQ(tb::written(p4.value->get("/Rotate")), "180 ");
    EXPECT_EQ(tb::written(doc->getObject(2)->value->get("/Type")), "/Pages ");
    // The inherited reference is recorded, so the page is a referrer of object 6.
    EXPECT_EQ(doc->getObject(6)->referencedBy.count(), 3);

    PdfBuild bad = twoPages();
    // "[0 0 595]    " has the same 13 bytes as the box it replaces, so every later offset stays
    // right.
    bad.bytes.replace(bad.bytes.find("[0 0 595 420]"), 13, "[0 0 595]    ");
    bad.startxref(bad.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>"));
    try {
        load(bad.bytes);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected valid MediaBox");
    }
}

TEST(Reader, EmptyAndEncryptedDocuments)
{
    PdfMem empty;
    // A PdfMem built with no input makes a new document: catalog 1 and an empty page tree 2,
    // marked modified.
    EXPECT_EQ(empty.catalog, 1);
    EXPECT_EQ(tb::written(empty.objects.getValue(2)), "<<\n/Count 0 \n/Type /Pages \n>>\n");
    EXPECT_TRUE(empty.objects.get(1)->modified);

    PdfBuild b = twoPages();
    b.obj(5, "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4 >>");
    b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R /Encrypt 5 0 R >>"));
    // A trailer with /Encrypt makes the load throw.
    EXPECT_THROW(load(b.bytes), Ex);
}
