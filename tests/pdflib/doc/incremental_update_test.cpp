// The bytes of an incremental update of a document that nothing changed after loading: the loaded
// file as it was, then only the objects the load itself changed, one well-formed cross-reference
// section for them and a trailer chained to the file's last section.
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/xrefsection.h"

#include <gtest/gtest.h>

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
