// Damaged files whose data is still there: stream lengths that cannot be resolved or are wrong, odd
// framing after "stream", and object streams that cannot be decoded. Nothing that can be recovered
// may come out as null; what cannot is reported. Peers read what a full save writes.
#include "base/diag.h"
#include "base/ex.h"
#include "support/exmessage.h"
#include "base/membuffer.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"
#include "pdfbuild.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kText = "BT /F1 24 Tf 20 100 Td (Hello damaged) Tj ET";

std::unique_ptr<PdfMem> load(const std::string& bytes)
{
    return std::make_unique<PdfMem>(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

// One page whose content stream is object 4, written as `contentObject`; object 6 is listed in the
// table and holds `object6` (absent from the file when empty).
std::string pageFile(const std::string& contentObject, const std::string& object6 = "")
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R "
             "/Resources << /Font << /F1 5 0 R >> >> >>");
    b.obj(4, contentObject);
    b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    if (!object6.empty())
        b.obj(6, object6);
    b.startxref(b.xref({1, 2, 3, 4, 5, 6}, "<< /Size 7 /Root 1 0 R >>"));
    return b.bytes;
}

// A full save, renumbered, as the facade writes it.
std::string fullSave(PdfMem& doc)
{
    MemBuffer out;
    PdfWriter writer(doc);
    EXPECT_TRUE(writer.save(out, nullptr, false));
    return std::string(out.view());
}

std::string pdftotext(const std::string& path)
{
    return runPeer("{ pdftotext " + path + " - 2>/dev/null; }").output;
}

} // namespace

// The data of a stream is taken from "endstream" whenever its /Length cannot be resolved or does not
// end where "endstream" follows; the data then ends before the line end in front of "endstream".
TEST(StreamLength, RecoveredFromEndstream)
{
    struct Row {
        const char* what;
        std::string object4;
        std::string object6;
        std::string data;
        // poppler reads the input the same way (it shows nothing for a negative /Length).
        bool popplerAgrees = true;
    };
    const std::string framed = "\nstream\n" + kText + "\nendstream";
    const std::string size = std::to_string(kText.size());
    const std::string inner = "BT /F1 24 Tf 20 100 Td (Hello endstream) Tj ET";
    const Row rows[] = {
        {"/Length names an object beyond the table", "<< /Length 99 0 R >>" + framed, "", kText},
        {"/Length names a listed object missing from the file", "<< /Length 6 0 R >>" + framed, "", kText},
        {"/Length names an object that is not a number", "<< /Length 6 0 R >>" + framed, "/Six", kText},
        {"/Length names a number that is wrong", "<< /Length 6 0 R >>" + framed, "7", kText},
        {"/Length names the right number", "<< /Length 6 0 R >>" + framed, size, kText},
        {"no /Length", "<< >>" + framed, "", kText},
        {"/Length is a name", "<< /Length /Long >>" + framed, "", kText},
        {"/Length is a real, of the right value", "<< /Length 44.0 >>" + framed, "", kText},
        {"/Length is negative", "<< /Length -3 >>" + framed, "", kText, false},
        {"/Length too long", "<< /Length 60 >>" + framed, "", kText},
        {"/Length past the end of the file", "<< /Length 100000 >>" + framed, "", kText},
        {"/Length too short", "<< /Length 5 >>" + framed, "", kText},
        {"CR LF before endstream, /Length too short", "<< /Length 5 >>\nstream\n" + kText + "\r\nendstream", "",
         kText},
        {"CR alone after stream", "<< /Length " + size + " >>\nstream\r" + kText + "\nendstream", "", kText},
        {"CR alone after stream, no /Length", "<< >>\nstream\r" + kText + "\nendstream", "", kText},
        {"spaces before the line end after stream", "<< /Length " + size + " >>\nstream  \r\n" + kText + "\nendstream",
         "", kText},
        {"a space and a tab before the line end, /Length unresolved",
         "<< /Length 6 0 R >>\nstream \t\n" + kText + "\nendstream", "", kText},
        // A right /Length is kept as it stands: a line end that belongs to the data stays, and an
        // "endstream" inside the data does not cut it.
        {"right /Length keeps the data's own line end",
         "<< /Length " + std::to_string(kText.size() + 1) + " >>\nstream\n" + kText + "\n\nendstream", "",
         kText + "\n"},
        {"right /Length over data that holds endstream",
         "<< /Length " + std::to_string(inner.size()) + " >>\nstream\n" + inner + "\nendstream", "", inner},
    };
    const bool peers = havePeer("pdftotext") && havePeer("qpdf");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string bytes = pageFile(r.object4, r.object6);
        auto doc = load(bytes);
        auto* stream = dynamic_cast<StreamDict*>(doc->objects.get(4));
        if (!stream) {
            ADD_FAILURE() << "no stream: " << (doc->warnings().empty() ? "" : doc->warnings().back());
            continue;
        }
        EXPECT_EQ(stream->bytes.view(), r.data);
        const Tok* length = stream->value->get("/Length");
        if (!length)
            ADD_FAILURE() << "no /Length";
        else if (length->kind == TokNumber)
            EXPECT_EQ(length->intValue, static_cast<int>(r.data.size()));
        else
            EXPECT_EQ(length->kind, TokRef); // a right indirect length stays as it is
        EXPECT_EQ(doc->pageList.count(), 1);
        if (!peers)
            continue;
        TempFile in, out;
        in.write(bytes);
        out.write(fullSave(*doc));
        const std::string text = pdftotext(out.path());
        EXPECT_NE(text.find("Hello"), std::string::npos) << text;
        if (r.popplerAgrees) {
            EXPECT_EQ(text, pdftotext(in.path()));
        }
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
    }
    if (!peers)
        GTEST_SKIP() << "poppler-utils or qpdf not installed";
}

// Without "endstream" there is nothing to take the length from: the object fails as before.
TEST(StreamLength, NoEndstreamFails)
{
    const struct {
        const char* what;
        std::string object4;
        const char* message;
    } rows[] = {
        {"/Length names a missing object", "<< /Length 99 0 R >>\nstream\n" + kText, "Invalid length object"},
        {"no /Length", "<< >>\nstream\n" + kText,
         "Invalid stream object - invalid or missing 'Length' attribute."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Nothing after the stream may hold "endstream" either.
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
        b.obj(4, r.object4);
        b.startxref(b.xref({1, 2, 4}, "<< /Size 5 /Root 1 0 R >>"));
        auto doc = load(b.bytes);
        EXPECT_EQ(doc->objects.get(4), nullptr);
        EXPECT_EQ(messageOf([&] { doc->getObject(4); }), r.message);
    }
}

// Thousands of streams whose lengths cannot be resolved and that have no "endstream" of their own:
// finding where each ends must not search the rest of the file again (ctest's time-out catches
// that), and streams that would all run to the one "endstream" at the end must not copy the file
// once each.
TEST(StreamLength, ManyUnresolvedLengthsStayLinear)
{
    constexpr int kStreams = 20'000;
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "each object closed by endobj" : "objects not closed");
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
        std::vector<int> numbers{1, 2};
        for (int n = 3; n < kStreams; ++n) {
            b.offsets[n] = static_cast<int>(b.bytes.size());
            b.raw(std::to_string(n) + " 0 obj\n<< /Length 9999999 0 R >>\nstream\n" + std::string(40, 'x') + "\n");
            if (closed && n + 1 < kStreams)
                b.raw("endobj\n");
            numbers.push_back(n);
        }
        b.raw("endstream\nendobj\n");
        b.startxref(b.xref(numbers, "<< /Size " + std::to_string(kStreams) + " /Root 1 0 R >>"));
        auto doc = load(b.bytes);
        long long total = 0;
        for (int n = 3; n < kStreams; ++n)
            if (auto* s = dynamic_cast<StreamDict*>(doc->objects.get(n)))
                total += s->bytes.size();
        EXPECT_LE(total, static_cast<long long>(b.bytes.size()));
        if (closed) {
            // Past an "endobj" an "endstream" is another object's: only the last stream has one.
            EXPECT_EQ(doc->objects.get(3), nullptr);
            auto* last = dynamic_cast<StreamDict*>(doc->objects.get(kStreams - 1));
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->bytes.view(), std::string(40, 'x'));
        }
    }
}

namespace {

// Objects 3 (the page) and 5 sit in object stream 6, whose data cannot be decoded. `copies` is
// written in front of the object stream, outside every cross-reference section. Without `pageInTree`
// the page tree is empty, so that the document opens whatever becomes of the page.
std::string brokenObjectStream(const std::string& copies, int extraObjects = 0, bool pageInTree = true)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, pageInTree ? "<< /Type /Pages /Kids [3 0 R] /Count 1 >>" : "<< /Type /Pages /Kids [] /Count 0 >>");
    b.raw(copies);
    b.stream(6, "<< /Type /ObjStm /N 2 /First 9 /Filter /FlateDecode >>", "this is not flate data");
    std::vector<PdfBuild::Entry> entries{{0, 0, 0},        {1, b.offsets[1], 0}, {1, b.offsets[2], 0},
                                         {2, 6, 0},        {0, 0, 0},            {2, 6, 1},
                                         {1, b.offsets[6], 0}};
    for (int i = 0; i < extraObjects; ++i)
        entries.push_back({2, 6, 2 + i});
    const int self = static_cast<int>(entries.size());
    entries.push_back({1, static_cast<int>(b.bytes.size()), 0});
    b.startxref(b.xrefStream(self, entries, "/Root 1 0 R", self + 1));
    return b.bytes;
}

// Counts the decoder failures traced while it lives.
struct DecodeFailures {
    int count = 0;
    DecodeFailures()
    {
        setDiagSink([this](DiagKind kind, std::string_view text) {
            if (kind == DiagKind::Debug && text.find("Failed decode for filter") != std::string_view::npos)
                ++count;
        });
    }
    ~DecodeFailures() { setDiagSink(nullptr); }
};

} // namespace

// Objects of an object stream that cannot be decoded are not null: each lookup fails with the
// reason, and the stream is decoded once however many of its objects are asked for.
TEST(ObjectStreamFailure, LookupsReportTheDecoderFailure)
{
    // With the page in the tree, the open fails with the reason the page is missing.
    const std::string opened = messageOf([] { load(brokenObjectStream("")); });
    EXPECT_NE(opened.find("page tree node 2 names object 3"), std::string::npos) << opened;
    EXPECT_NE(opened.find("object stream 6 could not be decoded"), std::string::npos) << opened;

    DecodeFailures failures;
    const std::string bytes = brokenObjectStream("", 0, false);
    auto doc = load(bytes);
    for (int n : {3, 5, 3}) {
        SCOPED_TRACE(n);
        const std::string message = messageOf([&] { doc->getObject(n); });
        EXPECT_NE(message.find("object stream 6 could not be decoded"), std::string::npos) << message;
        EXPECT_NE(message.find("/FlateDecode"), std::string::npos) << message;
    }
    EXPECT_EQ(failures.count, 1);
    ASSERT_FALSE(doc->warnings().empty());
    EXPECT_NE(doc->warnings().front().find("object stream 6 could not be decoded"), std::string::npos)
        << doc->warnings().front();
}

// An uncompressed copy of an object elsewhere in the file stands in for it, and an update writes it
// again so that the file's newest section names it.
TEST(ObjectStreamFailure, UncompressedCopiesAreRecovered)
{
    const std::string copies = "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>\nendobj\n"
                               "5 0 obj\n[1 2 3]\nendobj\n";
    const std::string bytes = brokenObjectStream(copies);
    auto doc = load(bytes);
    ASSERT_EQ(doc->pageList.count(), 1);
    EXPECT_EQ(doc->pageList[0]->objectNumber, 3);
    EXPECT_EQ(doc->pageList[0]->width, 300);
    ASSERT_NE(doc->getObject(5), nullptr);
    EXPECT_EQ(tb::written(doc->getObject(5)->value.get()), "[1 2 3 ]");
    EXPECT_TRUE(doc->getObject(5)->modified);

    if (!havePeer("qpdf") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "poppler-utils or qpdf not installed";
    TempFile out;
    out.write(fullSave(*doc));
    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(pageCountOf(pdfinfoPages(out.path(), 1)), 1);
}

// A hostile file: 100,000 objects in one container that fails. The failure is remembered, so the
// load stays linear (ctest's time-out catches a decode per object).
TEST(ObjectStreamFailure, ManyObjectsInOneBrokenContainer)
{
    DecodeFailures failures;
    const std::string bytes = brokenObjectStream("", 100'000, false);
    auto doc = load(bytes);
    EXPECT_EQ(failures.count, 1);
    EXPECT_NE(messageOf([&] { doc->getObject(50'000); }).find("could not be decoded"), std::string::npos);
    EXPECT_EQ(failures.count, 1);
}
