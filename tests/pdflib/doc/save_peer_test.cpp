// Full saves and incremental updates through the facade, read back by the peers: for every
// well-formed reader fixture and for files that Ghostscript, qpdf and mutool make at test time,
// qpdf's check must pass without warnings, pdfinfo must see the input's pages with their sizes,
// rotation and boxes, qpdf the input's outline, and pdftoppm must render the first pages exactly as
// it renders the input's. An update must also keep the input's bytes and chain to its last section.
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/xrefsection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

enum class Made { Fixture, Ghostscript, GhostscriptLink, QpdfObjectStreams, MutoolClean };

struct SaveCase {
    const char* name;
    Made made = Made::Fixture;
    // The input's startxref names no cross-reference section: the update's /Prev names the section
    // the reader found instead, the last "xref" keyword of the file.
    bool prevFromScan = false;
    // qpdf judges the update of this file through a copy with one change to the input's bytes (of
    // the same length, so that every offset holds).
    const char* qpdfFrom = nullptr;
    const char* qpdfTo = nullptr;
};

void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.name;
}

const SaveCase kCases[] = {
    {"classic"},
    {"xrefstream"},
    {"objstm"},
    {"linearized"},
    {"linearized_updated"},
    {"incremental"},
    {"hybrid"},
    {"shifted"},
    {"junk_prefix"},
    // startxref points into page one's content.
    {"bad_startxref", Made::Fixture, true},
    {"inherit"},
    {"two_catalogs"},
    // The input's only section is "1 13" starting with object 0's entry. qpdf reads that subsection
    // as objects 1-13, finds no catalog and gives up ("unable to find /Root dictionary"), and an
    // update chains to that section through /Prev, so qpdf cannot judge the updated file as it
    // stands. It checks a copy whose old subsection reads "0 13", which is how the reader takes it:
    // everything the update adds is then checked, and so is the chain to the old section.
    {"offbyone", Made::Fixture, false, "xref\n1 13\n", "xref\n0 13\n"},
    // Four pages of text, filled rectangles and circles, with an outline; and copies of that file.
    {"ghostscript", Made::Ghostscript},
    {"qpdf_objstm", Made::QpdfObjectStreams},
    {"mutool_clean", Made::MutoolClean},
    // The same with a link on page 1 to page 4: page 4 is reached through an annotation before the
    // page tree gets to it.
    {"ghostscript_link", Made::GhostscriptLink},
};

// Made with "/link true def" or "/link false def" in front.
constexpr const char* kPostScript = R"(
[/Title (Contents) /Count 2 /Page 1 /View [/XYZ 0 792 0] /OUT pdfmark
[/Title (Circles) /Page 3 /View [/Fit] /OUT pdfmark
[/Title (Last page) /Page 4 /View [/Fit] /OUT pdfmark
[/Title (Save peer file) /DOCINFO pdfmark
/Helvetica findfont 14 scalefont setfont
1 1 4 {
  /n exch def
  0.2 n 0.2 mul 0.8 setrgbcolor
  72 500 200 n 40 mul rectfill
  0 setgray 3 setlinewidth
  newpath 300 300 60 n 10 mul add 0 360 arc stroke
  72 720 moveto (Ravenquill save test, page ) show n 3 string cvs show
  link n 1 eq and { [/Rect [72 700 300 740] /Border [0 0 1] /Page 4 /View [/Fit] /Subtype /Link /ANN pdfmark } if
  showpage
} for
)";

// The peer-made inputs, made once per test program in a folder of their own.
class PeerMadeInputs {
public:
    static PeerMadeInputs& get()
    {
        static PeerMadeInputs inputs;
        return inputs;
    }

    // The input's path; empty with `problem` set when it could not be made (`missingTool` when a
    // peer is not installed, so the test skips rather than fails).
    std::string path(Made made, std::string& problem, bool& missingTool)
    {
        const char* tool = made == Made::QpdfObjectStreams ? "qpdf" : made == Made::MutoolClean ? "mutool" : "gs";
        missingTool = !havePeer("gs") || !havePeer(tool);
        if (missingTool) {
            problem = std::string(havePeer("gs") ? tool : "gs") + " is not installed";
            return "";
        }
        if (made == Made::Ghostscript || made == Made::GhostscriptLink)
            return make(made, problem);
        return make(Made::Ghostscript, problem).empty() ? "" : make(made, problem);
    }

    ~PeerMadeInputs()
    {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }

private:
    PeerMadeInputs()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rq_save_peers_XXXXXX";
        if (mkdtemp(pattern.data()))
            dir_ = pattern;
    }

    std::string make(Made made, std::string& problem)
    {
        if (auto it = made_.find(made); it != made_.end())
            return it->second;
        const std::string gs = dir_ + "/ghostscript.pdf";
        std::string out, command;
        switch (made) {
        case Made::Ghostscript:
        case Made::GhostscriptLink: {
            const bool link = made == Made::GhostscriptLink;
            const std::string ps = dir_ + (link ? "/link.ps" : "/pages.ps");
            writeText(ps, std::string("%!PS\n/link ") + (link ? "true" : "false") + " def" + kPostScript);
            out = link ? dir_ + "/ghostscript_link.pdf" : gs;
            command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile='" + out + "' '" + ps + "'";
            break;
        }
        case Made::QpdfObjectStreams:
            out = dir_ + "/qpdf_objstm.pdf";
            command = "qpdf --object-streams=generate '" + gs + "' '" + out + "'";
            break;
        case Made::MutoolClean:
            // -gg also renumbers the objects compactly.
            out = dir_ + "/mutool_clean.pdf";
            command = "mutool clean -gg '" + gs + "' '" + out + "'";
            break;
        case Made::Fixture:
            break;
        }
        const PeerResult r = runPeer(command);
        if (dir_.empty() || r.exitCode != 0 || readFileBytes(out).empty()) {
            problem = command + " failed (" + std::to_string(r.exitCode) + "): " + r.output;
            return "";
        }
        made_[made] = out;
        return out;
    }

    static void writeText(const std::string& path, const std::string& text)
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }

    std::string dir_;
    std::map<Made, std::string> made_;
};

std::string lastMessage()
{
    const auto message = Pdf::lastErrorMessage();
    return message ? toNarrow(*message) : "<no message>";
}

// What the peers make of a file, in forms that compare between input and output.
struct PeerView {
    std::string pages; // pdfinfo: the page count and the first pages' sizes, rotation and boxes
    std::string outline;
    std::vector<std::string> renders; // the first pages (up to three)
};

// `qpdfPath` is the file qpdf reads: `path` or a copy that qpdf can read.
PeerView peerView(const std::string& path, const std::string& qpdfPath)
{
    constexpr int kPages = 3;
    PeerView v;
    v.pages = pdfinfoPages(path, kPages);
    v.outline = qpdfOutline(qpdfPath);
    const int count = pageCountOf(v.pages);
    for (int page = 1; page <= std::min(count, kPages); ++page)
        v.renders.push_back(renderPage(path, page));
    return v;
}

class SavePeers : public testing::TestWithParam<SaveCase> {
protected:
    void SetUp() override
    {
        if (!havePeer("qpdf") || !havePeer("pdfinfo") || !havePeer("pdftoppm"))
            GTEST_SKIP() << "qpdf or poppler-utils not installed";
        const SaveCase& c = GetParam();
        if (c.made == Made::Fixture) {
            input = std::string(RQ_TEST_DATA) + "/reader/" + c.name + ".pdf";
        } else {
            std::string problem;
            bool missingTool = false;
            input = PeerMadeInputs::get().path(c.made, problem, missingTool);
            if (missingTool)
                GTEST_SKIP() << problem;
            ASSERT_FALSE(input.empty()) << problem;
        }
        inputBytes = readFileBytes(input);
        ASSERT_FALSE(inputBytes.empty()) << input;
        std::string qpdfInput = input;
        if (c.qpdfFrom) {
            qpdfCopy.write(changedForQpdf(inputBytes));
            qpdfInput = qpdfCopy.path();
        }
        expected = peerView(input, qpdfInput);
        ASSERT_GT(pageCountOf(expected.pages), 0) << "pdfinfo cannot read the input " << input;
        for (const std::string& render : expected.renders)
            ASSERT_FALSE(render.empty()) << "pdftoppm cannot render the input " << input;
    }

    // The peers accept `output` and see in it what they see in the input. `qpdfPath` is the file
    // qpdf checks (`output` unless the case needs a changed copy).
    void expectPeersAgree(const std::string& output, const std::string& qpdfPath)
    {
        const QpdfCheck check = qpdfCheck(qpdfPath);
        EXPECT_TRUE(check.clean()) << "qpdf --check exits with " << check.exitCode << ":\n" << check.output;
        const PeerView actual = peerView(output, qpdfPath);
        EXPECT_EQ(actual.pages, expected.pages) << "pdfinfo's pages";
        EXPECT_EQ(actual.outline, expected.outline) << "qpdf's outline";
        // Exact: the same renderer draws the same content streams with the same resources.
        ASSERT_EQ(actual.renders.size(), expected.renders.size());
        for (size_t i = 0; i < expected.renders.size(); ++i)
            EXPECT_EQ(imageDifference(expected.renders[i], actual.renders[i]), "") << "page " << i + 1;
    }

    // The case's change for qpdf made to `file`, which starts with the input's bytes.
    std::string changedForQpdf(std::string file) const
    {
        const std::string from = GetParam().qpdfFrom, to = GetParam().qpdfTo;
        const size_t at = file.find(from);
        if (at == std::string::npos || at + from.size() > inputBytes.size() || from.size() != to.size())
            ADD_FAILURE() << "cannot change \"" << from << "\" in the input's bytes";
        else
            file.replace(at, from.size(), to);
        return file;
    }

    std::string input;
    std::string inputBytes;
    TempFile qpdfCopy;
    PeerView expected;
};

// The cross-reference section a full save ends with.
ClassicSection sectionOf(const std::string& file)
{
    const long startxref = lastStartxref(file);
    return readClassicSection(file, startxref < 0 ? file.size() : static_cast<size_t>(startxref));
}

TEST_P(SavePeers, FullSaveTwice)
{
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input, nullptr)) << lastMessage();
    TempFile first, second;
    ASSERT_TRUE(pdf.saveAs(first.path(), nullptr, 0)) << lastMessage();
    {
        SCOPED_TRACE("first full save");
        expectPeersAgree(first.path(), first.path());
    }
    ASSERT_TRUE(pdf.saveAs(second.path(), nullptr, 0)) << lastMessage();
    {
        SCOPED_TRACE("second full save");
        expectPeersAgree(second.path(), second.path());
    }
    // The second save writes the objects of the first under the same numbers.
    const ClassicSection a = sectionOf(readFileBytes(first.path())), b = sectionOf(readFileBytes(second.path()));
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    std::vector<int> numbersA, numbersB;
    for (const auto& entry : a.inUse)
        numbersA.push_back(entry.first);
    for (const auto& entry : b.inUse)
        numbersB.push_back(entry.first);
    EXPECT_EQ(numbersB, numbersA);
    for (const char* key : {"/Root", "/Info", "/Size"})
        EXPECT_EQ(dictInteger(b.trailer, key), dictInteger(a.trailer, key)) << key;
}

TEST_P(SavePeers, IncrementalUpdate)
{
    const SaveCase& c = GetParam();
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input, nullptr)) << lastMessage();
    TempFile output;
    ASSERT_TRUE(pdf.saveAs(output.path(), nullptr, Pdf::Incremental)) << lastMessage();
    const std::string out = readFileBytes(output.path());

    ASSERT_GT(out.size(), inputBytes.size());
    EXPECT_TRUE(out.compare(0, inputBytes.size(), inputBytes) == 0) << "the update changes the input's bytes";

    // The update's own section, where its startxref says (offsets count from the header), with /Prev
    // naming the input's last section.
    const size_t header = headerPosition(inputBytes);
    const long startxref = lastStartxref(out);
    ASSERT_GE(startxref, 0);
    const size_t sectionAt = header + static_cast<size_t>(startxref);
    EXPECT_GE(sectionAt, inputBytes.size()) << "startxref names a section of the input";
    const ClassicSection section = readClassicSection(out, sectionAt);
    ASSERT_EQ(section.error, "");
    long prev = lastStartxref(inputBytes);
    if (c.prevFromScan) {
        const size_t xref = inputBytes.rfind("\nxref");
        ASSERT_NE(xref, std::string::npos);
        prev = static_cast<long>(xref + 1 - header);
    }
    EXPECT_EQ(dictInteger(section.trailer, "/Prev"), prev);

    TempFile copy;
    if (c.qpdfFrom)
        copy.write(changedForQpdf(out));
    expectPeersAgree(output.path(), c.qpdfFrom ? copy.path() : output.path());
}

INSTANTIATE_TEST_SUITE_P(Files, SavePeers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

} // namespace
