// The bytes of an incremental update of a document that nothing changed after loading: the loaded
// file as it was, then only the objects the load itself changed, one well-formed cross-reference
// section for them and a trailer chained to the file's last section.
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/xrefsection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

struct UnchangedCase {
    const char* name;
    // The objects the update rewrites: the reader drops /StructParents from an unsigned document's
    // pages as it loads them, which changes the page that has it.
    std::set<int> rewritten;
};

void PrintTo(const UnchangedCase& c, std::ostream* os)
{
    *os << c.name;
}

const UnchangedCase kUnchanged[] = {
    // A classic table with two updates already; no page carries /StructParents.
    {"incremental", {}},
    {"classic", {6}},
    // The update's classic section follows a cross-reference stream.
    {"xrefstream", {6}},
};

std::string lastMessage()
{
    const auto message = Pdf::lastErrorMessage();
    return message ? toNarrow(*message) : "<no message>";
}

// The numbers of the "N 0 obj" lines in `text`.
std::set<int> objectHeaders(std::string_view text, std::map<int, size_t>& at, size_t base)
{
    std::set<int> numbers;
    for (size_t line = 0; line < text.size();) {
        const size_t end = text.find('\n', line);
        const std::string_view l = text.substr(line, end == std::string_view::npos ? end : end - line);
        int n = 0, g = -1;
        char tail[8] = {};
        if (std::sscanf(std::string(l).c_str(), "%d %d %7s", &n, &g, tail) == 3 && std::string(tail) == "obj") {
            numbers.insert(n);
            at[n] = base + line;
        }
        if (end == std::string_view::npos)
            break;
        line = end + 1;
    }
    return numbers;
}

class UnchangedUpdate : public testing::TestWithParam<UnchangedCase> {};

TEST_P(UnchangedUpdate, AppendsOneSmallSection)
{
    const UnchangedCase& c = GetParam();
    const std::string input = std::string(RQ_TEST_DATA) + "/reader/" + c.name + ".pdf";
    const std::string in = readFileBytes(input);
    ASSERT_FALSE(in.empty());
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input, nullptr)) << lastMessage();
    TempFile output;
    // Flag 1 leaves the producer information alone, so that the save itself changes nothing.
    ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, Pdf::KeepProducerInfo | Pdf::Incremental)) << lastMessage();
    const std::string out = readFileBytes(output.path());

    ASSERT_GT(out.size(), in.size());
    ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the input's bytes";
    const size_t header = headerPosition(in);
    const long startxref = lastStartxref(out);
    ASSERT_GE(startxref, 0);
    const size_t sectionAt = header + static_cast<size_t>(startxref);
    ASSERT_GE(sectionAt, in.size()) << "startxref names a section of the input";
    ASSERT_TRUE(sectionAt == in.size() || out.compare(sectionAt - 1, 1, "\n") == 0)
        << "the section does not start a line";

    // Between the input and the section: the rewritten objects and nothing else.
    std::map<int, size_t> headerAt;
    const std::string_view objects = std::string_view(out).substr(in.size(), sectionAt - in.size());
    EXPECT_EQ(objectHeaders(objects, headerAt, in.size()), c.rewritten) << objects;

    const ClassicSection section = readClassicSection(out, sectionAt);
    ASSERT_EQ(section.error, "");
    // A section holds at least one subsection; it lists in use exactly the rewritten objects, each
    // at its header, and object 0 (when listed) as the head of the free list.
    EXPECT_FALSE(section.subsections.empty());
    std::set<int> listed;
    for (const auto& [n, offset] : section.inUse) {
        listed.insert(n);
        EXPECT_EQ(header + static_cast<size_t>(offset), headerAt[n]) << "object " << n;
    }
    EXPECT_EQ(listed, c.rewritten);
    for (const int n : section.free)
        EXPECT_EQ(n, 0) << "a free entry for an object of the input";

    // The trailer chains to the input's last section and keeps its catalog, /Info and /Size.
    const std::string oldTrailer = trailerAt(in, header + static_cast<size_t>(lastStartxref(in)));
    ASSERT_FALSE(oldTrailer.empty());
    EXPECT_EQ(dictInteger(section.trailer, "/Prev"), lastStartxref(in));
    for (const char* key : {"/Root", "/Info", "/Size"})
        EXPECT_EQ(dictInteger(section.trailer, key), dictInteger(oldTrailer, key)) << key;
    EXPECT_EQ(out.compare(out.size() - 6, 6, "%%EOF\n"), 0);

    if (havePeer("qpdf")) {
        const QpdfCheck check = qpdfCheck(output.path());
        EXPECT_TRUE(check.clean()) << check.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UnchangedUpdate, testing::ValuesIn(kUnchanged),
                         [](const testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

// Bytes loaded from memory are the base of the next update, whatever the facade held before: the
// update follows them and chains to their own last section.
TEST(UpdateOfLoadedBytes, ChainsToTheBytesLoaded)
{
    const std::string dir = std::string(RQ_TEST_DATA) + "/reader/";
    const std::string in = readFileBytes(dir + "incremental.pdf");
    ASSERT_FALSE(in.empty());
    // What the facade held before the bytes came: nothing, or another file.
    for (const char* before : {"", "classic.pdf"}) {
        SCOPED_TRACE(*before ? before : "nothing");
        Pdf pdf;
        if (*before) {
            ASSERT_TRUE(pdf.open(dir + before, nullptr)) << lastMessage();
        }
        auto bytes = std::make_unique<char[]>(in.size());
        std::memcpy(bytes.get(), in.data(), in.size());
        ASSERT_NE(pdf.loadFromMemory(std::move(bytes), static_cast<int>(in.size())), nullptr) << lastMessage();
        EXPECT_EQ(pdf.fileName(), u"");
        TempFile output;
        ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, Pdf::KeepProducerInfo | Pdf::Incremental)) << lastMessage();
        const std::string out = readFileBytes(output.path());
        ASSERT_GT(out.size(), in.size());
        ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the loaded bytes";
        const size_t sectionAt = headerPosition(in) + static_cast<size_t>(lastStartxref(out));
        const ClassicSection section = readClassicSection(out, sectionAt);
        ASSERT_EQ(section.error, "");
        EXPECT_EQ(dictInteger(section.trailer, "/Prev"), lastStartxref(in));
        // Nothing changed: no object of the loaded bytes is written again.
        EXPECT_TRUE(section.inUse.empty());
        if (havePeer("qpdf")) {
            const QpdfCheck check = qpdfCheck(output.path());
            EXPECT_TRUE(check.clean()) << check.output;
        }
    }
}

// A file whose cross-reference data cannot be used as it stands (its trailer is damaged, the end of the
// file that names it, a /Prev that loops or is no number), whose objects the reader found by their
// headers: an update lists every object again, so that the newest section serves the whole file, and
// names no /Prev into data that cannot be read (only a section the scan back found and read). Chained to nothing with only its own objects, it
// would leave the file with no page.
TEST(UpdateOfLoadedBytes, UnreadableSectionIsListedAgainInFull)
{
    const std::string dir = std::string(RQ_TEST_DATA) + "/reader/";
    const std::string classic = readFileBytes(dir + "classic.pdf");
    ASSERT_FALSE(classic.empty());
    struct Damage {
        const char* what;
        std::string fixture; // the damaged file, or classic.pdf with `from` replaced by `to`
        const char* from;
        const char* to;
        bool chained; // the scan back found a section that reads: /Prev names it
    };
    const Damage damages[] = {
        {"trailer keyword", "", "trailer", "traile<r<", false},
        {"end-of-file marker", "", "%%EOF", "%%EOX", true},
        {"a /Prev that loops", "damaged_prev_loop.pdf", nullptr, nullptr, false},
        {"a /Prev that is no number", "damaged_prev_not_integer.pdf", nullptr, nullptr, false},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::string in = d.fixture.empty() ? classic : readFileBytes(dir + d.fixture);
        ASSERT_FALSE(in.empty());
        if (d.from) {
            const size_t at = in.rfind(d.from);
            ASSERT_NE(at, std::string::npos);
            in.replace(at, std::strlen(d.from), d.to);
        }
        TempFile input, output;
        input.write(in);
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input.path(), nullptr)) << lastMessage();
        const int pages = pdf.getNumPages();
        ASSERT_GT(pages, 0);
        ASSERT_TRUE(pdf.setDocInfo(u"Title", u"updated", false)) << lastMessage();
        ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, Pdf::Incremental)) << lastMessage();
        const std::string out = readFileBytes(output.path());
        ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the loaded bytes";
        const ClassicSection section = readClassicSection(out, headerPosition(in) + static_cast<size_t>(lastStartxref(out)));
        ASSERT_EQ(section.error, "");
        const long prev = dictInteger(section.trailer, "/Prev");
        if (d.chained)
            EXPECT_EQ(prev, static_cast<long>(in.rfind("xref\n0 ") - headerPosition(in))) << section.trailer;
        else
            EXPECT_EQ(prev, -1) << section.trailer;

        Pdf reread;
        ASSERT_TRUE(reread.open(output.path(), nullptr)) << lastMessage();
        EXPECT_EQ(reread.getNumPages(), pages);
        EXPECT_EQ(reread.getInfoString("/Title"), u"updated");
        if (havePeer("qpdf")) {
            const QpdfCheck check = qpdfCheck(output.path());
            EXPECT_TRUE(check.clean()) << check.output;
            EXPECT_EQ(runPeer("qpdf --show-npages '" + output.path() + "'").output, std::to_string(pages) + "\n");
        }
    }
}

} // namespace

namespace {

// What the peers and our reader make of an updated file: its page count from each, its text, and
// qpdf's check. Empty when all agree with `pages` and `text` and qpdf finds nothing.
std::string peerDisagreements(const std::string& path, int pages, const std::string& text)
{
    std::string problems;
    Pdf reread;
    if (!reread.open(path, nullptr))
        problems += "our reader: " + lastMessage() + "\n";
    else if (reread.getNumPages() != pages)
        problems += "our reader: " + std::to_string(reread.getNumPages()) + " pages\n";
    const QpdfCheck check = qpdfCheck(path);
    if (!check.clean())
        problems += "qpdf --check: " + check.output + "\n";
    const std::string npages = runPeer("qpdf --show-npages " + quoted(path) + " 2>&1").output;
    if (npages != std::to_string(pages) + "\n")
        problems += "qpdf --show-npages: " + npages + "\n";
    const int info = pageCountOf(runPeer("pdfinfo " + quoted(path) + " 2>&1").output);
    if (info != pages)
        problems += "pdfinfo: " + std::to_string(info) + " pages\n";
    const std::string pageText = runPeer("pdftotext " + quoted(path) + " - 2>&1").output;
    if (pageText != text)
        problems += "pdftotext: " + pageText + "\n";
    return problems;
}

// `bytes` with the first match of `pattern` from `from` on (the last one when `last`) replaced.
bool damage(std::string& bytes, const std::string& from, const std::string& to, bool last)
{
    const size_t at = last ? bytes.rfind(from) : bytes.find(from);
    if (at == std::string::npos)
        return false;
    bytes.replace(at, from.size(), to);
    return true;
}

} // namespace

// A file with object streams whose cross-reference data cannot be used (the end of the file names
// no section, or the stream's field widths make nonsense of its entries): the reader finds its
// objects by scanning, the catalog among those inside an object stream. The update must serve the
// whole file by itself, with those objects written out as plain ones: a plain section cannot name an
// object inside a stream, and /Prev cannot lead to data that does not read. Before, only the objects
// at a file offset were listed, and no reader found the catalog (or, in the linearized file, the page
// tree) of the update. A document that counts as signed takes the same road whatever the caller asks,
// since its saves are always updates.
TEST(UpdateOfRepairedFile, ObjectsFromObjectStreamsAreWrittenOut)
{
    for (const char* peer : {"qpdf", "pdfinfo", "pdftotext"})
        if (!havePeer(peer))
            GTEST_SKIP() << peer << " missing";
    const std::string dir = std::string(RQ_TEST_DATA) + "/reader/";
    TempFile onePage, threePages, signedOne, sigPlain;
    ASSERT_EQ(runPeer("qpdf --object-streams=generate --empty --pages " + quoted(dir + "classic.pdf") + " 1 -- " +
                      quoted(onePage.path()))
                  .exitCode,
              0);
    ASSERT_EQ(runPeer("qpdf --linearize --object-streams=generate " + quoted(dir + "classic.pdf") + " " +
                      quoted(threePages.path()))
                  .exitCode,
              0);
    // A signature field whose value has a byte range: the document counts as signed.
    sigPlain.write("%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>\nendobj\n"
                   "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                   "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                   "4 0 obj\n<< /FT /Sig /T (S) /V 5 0 R >>\nendobj\n"
                   "5 0 obj\n<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>\nendobj\n"
                   "trailer\n<< /Root 1 0 R /Size 6 >>\n%%EOF\n");
    // qpdf recovers the table-less file with a warning (exit code 3).
    ASSERT_NE(runPeer("qpdf --object-streams=generate " + quoted(sigPlain.path()) + " " + quoted(signedOne.path()))
                  .exitCode,
              2);
    const std::string firstPage = "Page one\n\n\f";
    const std::string allPages = "Page one\n\n\fPage two, cropped and turned\n\n\fPage three, landscape\n\n\f";
    struct Case {
        const char* what;
        const TempFile& fixture;
        std::string from, to;
        bool last; // damage the last match, else the first
        int pages;
        std::string text;
        bool signedDocument;
    };
    const Case cases[] = {
        {"startxref 0", onePage, "startxref\n", "startxref\n0\n%", true, 1, firstPage, false},
        {"field widths 9 9 9", onePage, "/W [ 1 2 1 ]", "/W [ 9 9 9 ]", true, 1, firstPage, false},
        {"linearized, startxref 0", threePages, "startxref\n", "startxref\n0\n%", true, 3, allPages, false},
        {"linearized, main section's widths", threePages, "/W [ 1 2 1 ]", "/W [ 9 9 9 ]", true, 3, allPages, false},
        {"linearized, first-page section's widths", threePages, "/W [ 1 2 1 ]", "/W [ 9 9 9 ]", false, 3, allPages,
         false},
        {"signed, startxref 0", signedOne, "startxref\n", "startxref\n0\n%", true, 1, "\f", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = readFileBytes(c.fixture.path());
        ASSERT_FALSE(in.empty());
        ASSERT_TRUE(damage(in, c.from, c.to, c.last)) << in;
        TempFile input, output;
        input.write(in);
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input.path(), nullptr)) << lastMessage();
        ASSERT_EQ(pdf.getNumPages(), c.pages);
        ASSERT_TRUE(pdf.document()->xrefRepaired());
        EXPECT_EQ(pdf.document()->isSigned(), c.signedDocument);
        ASSERT_TRUE(pdf.setDocInfo(u"Title", u"updated", false)) << lastMessage();
        ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, c.signedDocument ? 0 : Pdf::Incremental)) << lastMessage();
        const std::string out = readFileBytes(output.path());
        ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the loaded bytes";
        const ClassicSection section = readClassicSection(out, headerPosition(in) + static_cast<size_t>(lastStartxref(out)));
        ASSERT_EQ(section.error, "");
        EXPECT_EQ(dictInteger(section.trailer, "/Prev"), -1) << section.trailer;
        EXPECT_EQ(peerDisagreements(output.path(), c.pages, c.text), "");
        Pdf reread;
        ASSERT_TRUE(reread.open(output.path(), nullptr)) << lastMessage();
        EXPECT_EQ(reread.getInfoString("/Title"), u"updated");
    }
}

namespace {

// Opens `in`, a one-page file whose cross-reference data the reader has to repair, sets its title
// and writes an incremental update of it to `output`; `out` gets the update's bytes, which begin
// with `in` unchanged.
void writeUpdateOfRepaired(const std::string& in, const TempFile& output, std::string& out)
{
    TempFile input;
    input.write(in);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input.path(), nullptr)) << lastMessage();
    ASSERT_EQ(pdf.getNumPages(), 1);
    ASSERT_TRUE(pdf.document()->xrefRepaired());
    ASSERT_TRUE(pdf.setDocInfo(u"Title", u"updated", false)) << lastMessage();
    ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, Pdf::Incremental)) << lastMessage();
    out = readFileBytes(output.path());
    ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the loaded bytes";
}

} // namespace

// Two files run together, the second cut off inside its copy of the page tree root (an unclosed hex
// string after the dictionary), and no cross-reference data: the reader takes the last "2 0 obj",
// which reads up to the end of the file. Listed at its place, it read otherwise once the update
// followed it (the string ran on into the update's trailer), and the update opened with no page
// tree. The update writes such an object out. It has no /Prev (the file's sections cannot be
// chained), so a number it does not list names nothing: a number the document holds nothing for is
// not listed in use.
TEST(UpdateOfRepairedFile, ObjectCutOffByTheEndIsWrittenOut)
{
    for (const char* peer : {"qpdf", "pdfinfo", "pdftotext"})
        if (!havePeer(peer))
            GTEST_SKIP() << peer << " missing";
    const std::string in = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                           "5 0 obj\n(unused)\nendobj\n"
                           "trailer\n<< /Root 1 0 R /Size 6 >>\n%%EOF\n"
                           "%PDF-1.4\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n<41";
    TempFile output;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(writeUpdateOfRepaired(in, output, out));
    const ClassicSection section = readClassicSection(out, static_cast<size_t>(lastStartxref(out)));
    ASSERT_EQ(section.error, "");
    EXPECT_EQ(dictInteger(section.trailer, "/Prev"), -1) << section.trailer;
    EXPECT_GT(section.inUse.at(2), static_cast<long>(in.size())) << "the cut-off object is not written out";
    EXPECT_EQ(section.inUse.at(3), static_cast<long>(in.find("3 0 obj")));
    EXPECT_EQ(section.inUse.count(4), 0u);
    EXPECT_EQ(peerDisagreements(output.path(), 1, "\f"), "");
    Pdf reread;
    ASSERT_TRUE(reread.open(output.path(), nullptr)) << lastMessage();
    EXPECT_EQ(reread.getNumPages(), 1);
    EXPECT_EQ(reread.getInfoString("/Title"), u"updated");
}

// Junk, then an object, then the header the file's offsets count from, and no cross-reference data:
// the scan finds the page tree root before the header, where no offset of the update's section can
// name it (it was listed at offset 0, and the update opened without a page tree). It is written out.
TEST(UpdateOfRepairedFile, ObjectBeforeTheHeaderIsWrittenOut)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf missing";
    const std::string in = "junk\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                           "trailer\n<< /Root 1 0 R /Size 4 >>\n%%EOF\n";
    TempFile output;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(writeUpdateOfRepaired(in, output, out));
    const size_t header = in.find("%PDF-");
    const ClassicSection section = readClassicSection(out, header + static_cast<size_t>(lastStartxref(out)));
    ASSERT_EQ(section.error, "");
    EXPECT_GE(section.inUse.at(2) + static_cast<long>(header), static_cast<long>(in.size()))
        << "the object before the header is not written out";
    EXPECT_EQ(section.inUse.at(3) + static_cast<long>(header), static_cast<long>(in.find("3 0 obj")));
    Pdf reread;
    ASSERT_TRUE(reread.open(output.path(), nullptr)) << lastMessage();
    EXPECT_EQ(reread.getNumPages(), 1);
    EXPECT_EQ(runPeer("qpdf --show-npages " + quoted(output.path())).output, "1\n");
}

// A repaired file (no cross-reference data) with one object numbered 800,000: its update, which has
// no /Prev, lists the objects it names and not every number below 800,000 as free. It grew a file of a
// few hundred bytes into an update of 16 MB.
TEST(UpdateOfRepairedFile, AHighObjectNumberDoesNotGrowTheUpdate)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf missing";
    const std::string in = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                           "800000 0 obj\n(far away)\nendobj\n"
                           "trailer\n<< /Root 1 0 R /Size 4 >>\n%%EOF\n";
    TempFile output;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(writeUpdateOfRepaired(in, output, out));
    EXPECT_LT(out.size(), in.size() + 4096) << "the update lists numbers it holds nothing for";
    const PeerResult check = runPeer("qpdf --check " + quoted(output.path()));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    Pdf reread;
    ASSERT_TRUE(reread.open(output.path(), nullptr)) << lastMessage();
    EXPECT_EQ(reread.getNumPages(), 1);
    EXPECT_EQ(reread.getInfoString("/Title"), u"updated");
}

// A full save renumbers the document. An update after it still follows the loaded bytes: every
// number of those bytes now names another object, so the update writes every object and lists the
// numbers it leaves empty as free. Before, the loaded file's objects showed through the holes the
// renumbering left, their references pointing at renumbered objects (qpdf warned of /Length values
// that are no integers and of object streams that are no streams).
TEST(UpdateAfterFullSave, NoObjectOfTheLoadedFileShowsThrough)
{
    for (const char* peer : {"qpdf", "pdfinfo", "pdftotext"})
        if (!havePeer(peer))
            GTEST_SKIP() << peer << " missing";
    const std::string dir = std::string(RQ_TEST_DATA) + "/reader/";
    const std::string encrypted = std::string(RQ_FUZZ_CORPUS) + "/reader/encrypted_aes_objstm.pdf";
    for (const std::string& input :
         {dir + "classic.pdf", dir + "objstm.pdf", dir + "linearized.pdf", dir + "incremental.pdf", encrypted}) {
        SCOPED_TRACE(input);
        const std::string text = runPeer("pdftotext " + quoted(input) + " -").output;
        const int pages = pageCountOf(runPeer("pdfinfo " + quoted(input)).output);
        ASSERT_GT(pages, 0);
        TempFile full, update;
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input, nullptr)) << lastMessage();
        ASSERT_TRUE(pdf.saveAs(full.path(), nullptr, 0)) << lastMessage();
        ASSERT_TRUE(pdf.setDocInfo(u"Title", u"after a full save", false)) << lastMessage();
        ASSERT_TRUE(pdf.saveAs(update.path(), nullptr, Pdf::Incremental)) << lastMessage();
        const std::string in = readFileBytes(input), out = readFileBytes(update.path());
        ASSERT_TRUE(out.compare(0, in.size(), in) == 0) << "the update changes the loaded bytes";
        EXPECT_EQ(peerDisagreements(update.path(), pages, text), "");
        // The one section lists every number from 0, so that the trailer's /Size covers them.
        const ClassicSection section = readClassicSection(out, headerPosition(in) + static_cast<size_t>(lastStartxref(out)));
        ASSERT_EQ(section.error, "");
        ASSERT_EQ(section.subsections.size(), 1u);
        Pdf reread;
        ASSERT_TRUE(reread.open(update.path(), nullptr)) << lastMessage();
        EXPECT_EQ(reread.getInfoString("/Title"), u"after a full save");
        // Saved once more as an update: the same again.
        TempFile again;
        ASSERT_TRUE(pdf.saveAs(again.path(), nullptr, Pdf::Incremental)) << lastMessage();
        EXPECT_EQ(peerDisagreements(again.path(), pages, text), "");
    }
}
