// N-up sheets and stationery through the facade, judged by the peers: pdfinfo for the sheets and
// their sizes, pdftotext for where each old page landed, pdftoppm for what lies on top, qpdf for
// the soundness of every saved file.
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/filters/flate.h"
#include "pdflib/read/docfixture.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/qpdfjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

bool havePeers()
{
    return havePeer("qpdf") && havePeer("pdfinfo") && havePeer("pdftotext") && havePeer("pdftoppm");
}

// Finishes `b` with a cross-reference section listing every object it holds (root 1).
std::string finished(PdfBuild& b)
{
    std::vector<int> numbers;
    int size = 1;
    for (const auto& [n, offset] : b.offsets) {
        numbers.push_back(n);
        size = std::max(size, n + 1);
    }
    b.startxref(b.xref(numbers, "<< /Size " + std::to_string(size) + " /Root 1 0 R >>"));
    return b.bytes;
}

std::string label(int page)
{
    return "Label" + std::to_string(page);
}

std::string labelContent(int page)
{
    return "BT /F1 24 Tf 72 770 Td (" + label(page) + ") Tj ET";
}

// `pages` A4 pages, page k showing "Labelk" near its top left corner in Helvetica. Objects: 1 the
// catalog, 2 the page tree, 3 the font, then page k at 2k + 2 and its content at 2k + 3.
std::string labelledDocument(int pages)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int k = 1; k <= pages; ++k)
        kids += std::to_string(2 * k + 2) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    b.obj(3, kHelvetica);
    for (int k = 1; k <= pages; ++k) {
        b.obj(2 * k + 2, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                         "/Contents " + std::to_string(2 * k + 3) + " 0 R >>");
        b.stream(2 * k + 3, "<< >>", labelContent(k));
    }
    return finished(b);
}

// Six pages in two branches, with what a real file hangs on its pages: the root holds the media box,
// a rotation and the resources the pages inherit; the outline, the open action and a link
// annotation point at pages. Pages are objects 5-9 and 11, their contents 12-17.
constexpr int kRichPages[] = {5, 6, 7, 8, 9, 11};

std::string richDocument()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 20 0 R /OpenAction [5 0 R /Fit] >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 6 /MediaBox [0 0 595 842] /Rotate 90 "
             "/Resources << /Font << /F1 10 0 R >> >> >>");
    b.obj(3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R 7 0 R] /Count 3 >>");
    b.obj(4, "<< /Type /Pages /Parent 2 0 R /Kids [8 0 R 9 0 R 11 0 R] /Count 3 >>");
    for (int k = 0; k < 6; ++k) {
        const int n = kRichPages[k];
        const std::string extra = n == 6 ? " /Annots [22 0 R]" : "";
        b.obj(n, "<< /Type /Page /Parent " + std::string(k < 3 ? "3" : "4") + " 0 R /Contents " +
                     std::to_string(12 + k) + " 0 R" + extra + " >>");
        b.stream(12 + k, "<< >>", labelContent(k + 1));
    }
    b.obj(10, kHelvetica);
    b.obj(20, "<< /Type /Outlines /First 21 0 R /Last 21 0 R /Count 1 >>");
    b.obj(21, "<< /Title (First) /Parent 20 0 R /Dest [5 0 R /XYZ 0 842 0] >>");
    b.obj(22, "<< /Type /Annot /Subtype /Link /Rect [0 0 100 100] /Dest [7 0 R /Fit] /P 6 0 R >>");
    return finished(b);
}

// A value as the writer writes it, on one line: single blanks, none before "]" or at the end.
std::string compact(const Tok* value)
{
    std::string out;
    for (const char c : tb::written(value)) {
        const bool blank = c == ' ' || c == '\n' || c == '\r';
        if (c == ']' && !out.empty() && out.back() == ' ')
            out.pop_back();
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string messageText()
{
    const auto message = Pdf::lastErrorMessage();
    return message ? toNarrow(*message) : "<none>";
}

// Every word pdftotext finds, with its page and box (points, y from the top of the page).
struct Word {
    int page = 0;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

double attribute(const std::string& line, const std::string& name)
{
    const size_t at = line.find(name + "=\"");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + name.size() + 2);
}

// Every word in reading order, repeats included.
std::vector<std::pair<std::string, Word>> allWordsOf(const std::string& path)
{
    const PeerResult r = runPeer("pdftotext -bbox '" + path + "' - 2>/dev/null");
    std::vector<std::pair<std::string, Word>> words;
    std::istringstream lines(r.output);
    int page = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("<page ") != std::string::npos)
            ++page;
        const size_t open = line.find("<word ");
        if (open == std::string::npos)
            continue;
        const size_t textStart = line.find('>', open) + 1;
        const std::string text = line.substr(textStart, line.find("</word>") - textStart);
        words.push_back({text, {page, attribute(line, "xMin"), attribute(line, "yMin"), attribute(line, "xMax"),
                                attribute(line, "yMax")}});
    }
    return words;
}

std::map<std::string, Word> wordsOf(const std::string& path)
{
    std::map<std::string, Word> words;
    for (const auto& [text, word] : allWordsOf(path))
        words[text] = word;
    return words;
}

// How many Form XObjects a file holds, as qpdf reads it.
int formCountOf(const std::string& path)
{
    const Json json = parseJson(runPeer("qpdf --json=2 --json-key=qpdf '" + path + "' 2>/dev/null").output);
    const Json* qpdf = json.find("qpdf");
    if (!qpdf || qpdf->items.size() < 2)
        return -1;
    int forms = 0;
    for (const auto& [key, object] : qpdf->items[1].members) {
        const Json* stream = object.find("stream");
        const Json* dict = stream ? stream->find("dict") : nullptr;
        const Json* subtype = dict ? dict->find("/Subtype") : nullptr;
        if (key.rfind("obj:", 0) == 0 && subtype && subtype->text == "/Form")
            ++forms;
    }
    return forms;
}

// Page content that inflates far beyond what the file holds: `text` shown at the top left, then
// `padding` blank bytes, deflated twice, as the files that kept n-up busy for minutes were made (a
// few hundred bytes per 10 MB). The text stands at `at` (its baseline's start).
struct Bomb {
    std::string plain;  // what the content draws
    std::string inner;  // what the first inflation gives
    std::string stored; // what the file holds, under /Filter [/FlateDecode /FlateDecode]
};

std::string deflated(const std::string& data)
{
    MemBuffer out;
    FlateEncoder encoder(&out, 1 << 16);
    encoder.writeBytes(data.data(), static_cast<int>(data.size()));
    encoder.finish();
    return std::string(out.view());
}

Bomb bomb(const std::string& text, int padding, const std::string& at = "72 770")
{
    Bomb b;
    b.plain = "BT /F1 24 Tf " + at + " Td (" + text + ") Tj ET\n" + std::string(static_cast<size_t>(padding), ' ');
    b.inner = deflated(b.plain);
    b.stored = deflated(b.inner);
    return b;
}

constexpr const char* kBombFilter = "<< /Filter [/FlateDecode /FlateDecode] >>";

// An A4 page at n drawing `contents` with `resources`.
void addPage(PdfBuild& b, int n, const std::string& contents, const std::string& resources)
{
    b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources " + resources + " /Contents " + contents +
                 " >>");
}

// "W x H" of every page, from pdfinfo, in page order.
std::vector<std::string> pageSizes(const std::string& path)
{
    std::vector<std::string> sizes;
    std::istringstream lines(pdfinfoPages(path, 100));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" size: ");
        if (at == std::string::npos)
            continue;
        const size_t from = line.find_first_not_of(' ', at + 6);
        sizes.push_back(line.substr(from, line.find(" pts", from) - from));
    }
    return sizes;
}

// The value of `key` in every pdfinfo line of pages that holds it ("rot:" -> the rotations).
std::vector<std::string> pageField(const std::string& path, const std::string& key)
{
    std::vector<std::string> values;
    std::istringstream lines(pdfinfoPages(path, 100));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            std::istringstream rest(line.substr(at + key.size()));
            std::string value;
            rest >> value;
            values.push_back(value);
        }
    }
    return values;
}

// The n-up forms of a sheet in drawing order: /XS0, /XS1, ... of its resources.
std::vector<int> formsOf(PageDict* sheet)
{
    std::vector<int> forms;
    const Tok* resources = sheet->value->get("/Resources");
    const Tok* xobjects = resources ? resources->get("/XObject") : nullptr;
    for (int k = 0; xobjects; ++k) {
        const Tok* ref = xobjects->get("/XS" + std::to_string(k));
        if (!ref)
            break;
        forms.push_back(ref->intValue);
    }
    return forms;
}

// Whether any value of the table holds a reference to one of `numbers`.
bool refersToAny(const PdfObjects& objects, const std::set<int>& numbers)
{
    std::vector<const Tok*> stack;
    for (int n = 1; n < objects.count(); ++n)
        if (const Tok* v = objects.getValue(n))
            stack.push_back(v);
    while (!stack.empty()) {
        const Tok* t = stack.back();
        stack.pop_back();
        if (t->kind == TokRef && numbers.count(t->intValue))
            return true;
        for (int i = 0; i < t->count(); ++i)
            if (t->item(i))
                stack.push_back(t->item(i));
    }
    return false;
}

class NupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeers())
            GTEST_SKIP() << "qpdf and poppler's tools are needed";
    }

    // Opens `bytes` as the facade's document.
    void openBytes(Pdf& pdf, const std::string& bytes)
    {
        input_.write(bytes);
        ASSERT_TRUE(pdf.open(input_.path(), nullptr)) << messageText();
    }

    TempFile input_;
};

// ---- applyNup ----

TEST_F(NupTest, FourUpOfFivePagesPutsEachPageInItsCell)
{
    Pdf pdf;
    openBytes(pdf, labelledDocument(5));
    ASSERT_TRUE(pdf.applyNup(u"A4", 4, 0, -1)) << messageText();
    EXPECT_EQ(pdf.getNumPages(), 2);
    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(pageCountOf(pdfinfoPages(out.path(), 2)), 2);

    // Each A4 page is drawn at half size: its label, 72 points from the page's left edge, stands 36
    // points from its cell's. Rows count from the top.
    struct Placed {
        int page;
        int sheet;
        int column;
        int row;
    };
    const Placed expected[] = {{1, 1, 0, 0}, {2, 1, 1, 0}, {3, 1, 0, 1}, {4, 1, 1, 1}, {5, 2, 0, 0}};
    const auto words = wordsOf(out.path());
    for (const Placed& p : expected) {
        SCOPED_TRACE(label(p.page));
        const auto it = words.find(label(p.page));
        ASSERT_NE(it, words.end());
        const Word& w = it->second;
        EXPECT_EQ(w.page, p.sheet);
        EXPECT_NEAR(w.xMin, p.column * 297.5 + 36, 1.5);
        EXPECT_EQ(w.yMax < 421, p.row == 0) << w.yMin << " .. " << w.yMax;
        EXPECT_LT(w.yMin - p.row * 421, 40);
    }
}

struct SheetCase {
    const char16_t* name;
    int perSheet;
    int sheets;
    const char* size;
};

TEST_F(NupTest, SheetsTakeTheNamedSizeLandscapeForTwoAndEight)
{
    const SheetCase cases[] = {
        {u"A4", 1, 5, "595 x 842"},     {u"A4", 2, 3, "842 x 595"}, {u"a4", 4, 2, "595 x 842"},
        {u"A4", 8, 1, "842 x 595"},     {u"Letter", 2, 3, "791 x 612"},
        // Any count but 2, 4 and 8 keeps the sheet upright.
        {u"A3+", 3, 2, "933 x 1369"},
    };
    for (const SheetCase& c : cases) {
        SCOPED_TRACE(toNarrow(c.name) + " " + std::to_string(c.perSheet));
        Pdf pdf;
        openBytes(pdf, labelledDocument(5));
        ASSERT_TRUE(pdf.applyNup(c.name, c.perSheet, 0, -1)) << messageText();
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
        EXPECT_EQ(pageSizes(out.path()), std::vector<std::string>(static_cast<size_t>(c.sheets), c.size));
    }
}

struct MatrixCase {
    int perSheet;
    int margin;
    std::vector<std::string> matrices; // the first sheet's forms, in order
};

TEST_F(NupTest, FormsArePlacedByTheGridScaleAndMargin)
{
    // Five A4 pages (595 x 842); s = W / (columns * 2 * margin + W) * (W / 595 / columns).
    const MatrixCase cases[] = {
        {1, 0, {"[1.000 0 0 1.000 0.000 0.000]"}},
        {2, 0, {"[0.708 0 0 0.708 0.000 0.000]", "[0.708 0 0 0.708 421.000 0.000]"}},
        {4, 0,
         {"[0.500 0 0 0.500 0.000 421.000]", "[0.500 0 0 0.500 297.500 421.000]", "[0.500 0 0 0.500 0.000 0.000]",
          "[0.500 0 0 0.500 297.500 0.000]"}},
        {4, 10,
         {"[0.469 0 0 0.469 10.000 431.000]", "[0.469 0 0 0.469 307.500 431.000]", "[0.469 0 0 0.469 10.000 10.000]",
          "[0.469 0 0 0.469 307.500 10.000]"}},
        // Four columns and two rows on a landscape sheet; five pages fill the top row and one cell below.
        {8, 0,
         {"[0.354 0 0 0.354 0.000 297.500]", "[0.354 0 0 0.354 210.500 297.500]", "[0.354 0 0 0.354 421.000 297.500]",
          "[0.354 0 0 0.354 631.500 297.500]", "[0.354 0 0 0.354 0.000 0.000]"}},
        // A count without a grid of its own draws every page of the sheet in the one cell.
        {3, 5, {"[0.983 0 0 0.983 5.000 5.000]", "[0.983 0 0 0.983 5.000 5.000]", "[0.983 0 0 0.983 5.000 5.000]"}},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.perSheet) + " per sheet, margin " + std::to_string(c.margin));
        Pdf pdf;
        openBytes(pdf, labelledDocument(5));
        ASSERT_TRUE(pdf.applyNup(u"A4", c.perSheet, c.margin, -1)) << messageText();
        PdfMem& doc = *pdf.document();
        std::vector<std::string> matrices;
        for (int n : formsOf(doc.pageList[0]))
            matrices.push_back(compact(doc.objects.getValue(n)->get("/Matrix")));
        EXPECT_EQ(matrices, c.matrices);
    }
}

TEST_F(NupTest, BorderThicknessStrokesTheCellOutline)
{
    const struct {
        int border;
        const char* tail;
    } cases[] = {{-1, ") Tj ET\n"}, {0, "Q 1 g\n0 w\n0 0 595 842 re S\n"}, {3, "Q 1 g\n3 w\n0 0 595 842 re S\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.border);
        Pdf pdf;
        openBytes(pdf, labelledDocument(2));
        ASSERT_TRUE(pdf.applyNup(u"A4", 2, 0, c.border)) << messageText();
        PdfMem& doc = *pdf.document();
        const std::string content = plainStream(doc, formsOf(doc.pageList[0]).at(1));
        EXPECT_EQ(content.substr(content.size() - std::string(c.tail).size()), c.tail) << content;
        EXPECT_EQ(content.rfind("q\n", 0) == 0, c.border >= 0) << content;
    }
}

struct RefusedNup {
    const char16_t* name;
    int perSheet;
    int margin;
    const char* message; // empty: accepted
};

TEST_F(NupTest, ArgumentsThatCannotMakeSheetsAreRefusedAndChangeNothing)
{
    const RefusedNup cases[] = {
        {u"", 4, 0, "invalid page size"},
        {u"A", 4, 0, "invalid page size"},
        {u"Z9", 4, 0, "invalid page size"},
        {u"A4 ", 4, 0, "invalid page size"},
        {u"A4", 0, 0, "invalid number of pages per sheet"},
        {u"A4", -4, 0, "invalid number of pages per sheet"},
        {u"A4", 4, -1, "invalid margin"},
        // Cells of 4-up A4 are 297.5 points wide: two margins of 149 fill one.
        {u"A4", 4, 149, "margin leaves no room on the sheet"},
        {u"A4", 4, 148, ""},
        // 8-up on landscape A4: cells of 210.5 x 297.5.
        {u"A4", 8, 106, "margin leaves no room on the sheet"},
        {u"A4", 8, 105, ""},
        // 2-up: cells of 421 x 595, the width decides.
        {u"A4", 2, 211, "margin leaves no room on the sheet"},
        // One cell per sheet: the sheet's smaller side decides.
        {u"A4", 1, 298, "margin leaves no room on the sheet"},
        {u"A4", 1, 2000000000, "margin leaves no room on the sheet"},
    };
    for (const RefusedNup& c : cases) {
        SCOPED_TRACE(toNarrow(c.name) + " " + std::to_string(c.perSheet) + " " + std::to_string(c.margin));
        Pdf pdf;
        openBytes(pdf, labelledDocument(5));
        const int objectsBefore = pdf.document()->objects.count();
        const bool done = pdf.applyNup(c.name, c.perSheet, c.margin, -1);
        if (*c.message == '\0') {
            EXPECT_TRUE(done) << messageText();
            EXPECT_EQ(pdf.getNumPages(), c.perSheet == 4 ? 2 : 1);
            continue;
        }
        EXPECT_FALSE(done);
        EXPECT_NE(messageText().find(c.message), std::string::npos) << messageText();
        EXPECT_NE(messageText().find("[pdf:"), std::string::npos) << messageText();
        EXPECT_EQ(pdf.getNumPages(), 5);
        EXPECT_EQ(pdf.document()->objects.count(), objectsBefore);
    }
}

TEST_F(NupTest, APageThatCannotBeReadLeavesTheDocumentAsItWas)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>");
    b.obj(3, kHelvetica);
    b.obj(4, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>");
    b.stream(5, "<< >>", labelContent(1));
    b.obj(6, "<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>");
    b.stream(7, "<< /Filter /NoSuchDecode >>", "xyz");
    Pdf pdf;
    openBytes(pdf, finished(b));
    const int objectsBefore = pdf.document()->objects.count();

    EXPECT_FALSE(pdf.applyNup(u"A4", 2, 0, -1));
    EXPECT_NE(messageText().find("could not decode"), std::string::npos) << messageText();
    PdfMem& doc = *pdf.document();
    EXPECT_EQ(refNumbers(doc.objects.getValue(2)->get("/Kids")), (std::vector<int>{4, 6}));
    EXPECT_EQ(compact(doc.objects.getValue(2)), "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>");
    EXPECT_EQ(doc.objects.count(), objectsBefore);
    ASSERT_EQ(pdf.getNumPages(), 2);
    EXPECT_EQ(doc.pageList[0]->objectNumber, 4);
}

TEST_F(NupTest, NothingRefersToTheOldPagesAfterward)
{
    Pdf pdf;
    openBytes(pdf, richDocument());
    ASSERT_TRUE(pdf.applyNup(u"A4", 4, 0, -1)) << messageText();
    PdfMem& doc = *pdf.document();
    const std::set<int> oldPages(std::begin(kRichPages), std::end(kRichPages));
    for (int n : oldPages)
        EXPECT_EQ(doc.objects.get(n), nullptr) << n;
    EXPECT_FALSE(refersToAny(doc.objects, oldPages));
    // The root keeps only what a page tree node needs: the sheets inherit nothing from the old pages.
    const Tok* root = doc.objects.getValue(doc.pages);
    for (const char* key : {"/Rotate", "/MediaBox", "/Resources", "/CropBox"})
        EXPECT_EQ(root->get(key), nullptr) << key;
    EXPECT_EQ(compact(root->get("/Count")), "2");
}

// Page trees a hostile file can bring: the loader lists a page once per /Kids entry, and a catalog's
// /Pages may name a page instead of a tree node.
TEST_F(NupTest, HostilePageTreesAreLaidOutOrRefusedWithoutHarm)
{
    {
        SCOPED_TRACE("a page listed twice");
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 2 >>");
        b.obj(3, kHelvetica);
        b.obj(4, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>");
        b.stream(5, "<< >>", labelContent(1));
        Pdf pdf;
        openBytes(pdf, finished(b));
        ASSERT_EQ(pdf.getNumPages(), 2);
        ASSERT_TRUE(pdf.applyNup(u"A4", 2, 0, -1)) << messageText();
        EXPECT_EQ(formsOf(pdf.document()->pageList[0]).size(), 2u);
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(pageSizes(out.path()), std::vector<std::string>{"842 x 595"});
    }
    {
        SCOPED_TRACE("/Pages names a page");
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Page /MediaBox [0 0 200 200] /Contents 3 0 R >>");
        b.stream(3, "<< >>", "0 0 0 rg 10 10 50 50 re f");
        Pdf pdf;
        openBytes(pdf, finished(b));
        ASSERT_EQ(pdf.getNumPages(), 1);
        const int objectsBefore = pdf.document()->objects.count();
        EXPECT_FALSE(pdf.applyNup(u"A4", 2, 0, -1));
        EXPECT_NE(messageText().find("no page tree"), std::string::npos) << messageText();
        EXPECT_EQ(pdf.getNumPages(), 1);
        EXPECT_EQ(pdf.document()->objects.count(), objectsBefore);
        EXPECT_NE(pdf.document()->objects.get(2), nullptr);
    }
}

// How the document reaches applyNup and how the result is saved.
enum class Road { Built, Incremental, SavedOnce, MergedByQpdf, ObjectStreamsByQpdf };

struct RoadCase {
    const char* name;
    Road road;
    int sheets;
};

TEST_F(NupTest, EveryRoadFromOpenThroughNupToSaveGivesASoundFile)
{
    // Six rich pages, and eleven after the merge with five labelled ones; 4-up.
    const RoadCase cases[] = {
        {"built file, full save", Road::Built, 2},
        {"built file, incremental update", Road::Incremental, 2},
        {"saved by us first, in the same facade", Road::SavedOnce, 2},
        {"merged by qpdf", Road::MergedByQpdf, 3},
        {"object streams made by qpdf", Road::ObjectStreamsByQpdf, 2},
    };
    TempFile rich, labelled;
    rich.write(richDocument());
    labelled.write(labelledDocument(5));
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile source, first, out;
        // The merged file's second part repeats the first five labels.
        const int labels = 6;
        if (c.road == Road::MergedByQpdf) {
            ASSERT_EQ(runPeer("qpdf --empty --pages " + rich.path() + " " + labelled.path() + " -- " + source.path())
                          .exitCode,
                      0);
        } else if (c.road == Road::ObjectStreamsByQpdf) {
            ASSERT_EQ(runPeer("qpdf --object-streams=generate " + rich.path() + " " + source.path()).exitCode, 0);
        } else {
            source.write(richDocument());
        }

        Pdf pdf;
        ASSERT_TRUE(pdf.open(source.path(), nullptr)) << messageText();
        if (c.road == Road::SavedOnce) {
            ASSERT_TRUE(pdf.saveAs(first.path(), nullptr, 0)) << messageText();
        }
        ASSERT_TRUE(pdf.applyNup(u"A4", 4, 10, 1)) << messageText();
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, c.road == Road::Incremental ? Pdf::Incremental : 0))
            << messageText();

        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(pageSizes(out.path()), std::vector<std::string>(static_cast<size_t>(c.sheets), "595 x 842"));
        EXPECT_EQ(pageField(out.path(), " rot: "), std::vector<std::string>(static_cast<size_t>(c.sheets), "0"));
        // Every old page is drawn with its font: the forms carry the resources they need.
        const auto words = wordsOf(out.path());
        for (int k = 1; k <= labels; ++k)
            EXPECT_EQ(words.count(label(k)), 1u) << label(k);
        // A full save keeps only what the sheets reach: the old content streams, in clear in the
        // input, are gone.
        if (c.road != Road::Incremental) {
            EXPECT_EQ(readFileBytes(out.path()).find("Label1) Tj"), std::string::npos);
        }
    }
}

// Pages that draw the same content streams the same way get one form, however many cells draw it:
// the stream is decoded and compressed once, not once per cell.
TEST_F(NupTest, PagesThatDrawTheSameContentShareOneForm)
{
    const Bomb shared = bomb("Shared", 8 << 20);
    const std::string font = "<< /Font << /F1 3 0 R >> >>";
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Page 4 is listed twice.
    b.obj(2, "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R 7 0 R 4 0 R 8 0 R] /Count 6 >>");
    b.obj(3, kHelvetica);
    addPage(b, 4, "9 0 R", font);
    addPage(b, 5, "9 0 R", font);
    addPage(b, 6, "[9 0 R]", font); // the same stream, listed in an array
    addPage(b, 7, "10 0 R", font);
    // The same stream drawn with other resources draws something else: a form of its own.
    addPage(b, 8, "9 0 R", "<< /Font << /F1 3 0 R /F2 3 0 R >> >>");
    b.stream(9, kBombFilter, shared.stored);
    b.stream(10, "<< >>", labelContent(4));
    Pdf pdf;
    openBytes(pdf, finished(b));
    ASSERT_TRUE(pdf.applyNup(u"A4", 4, 0, -1)) << messageText();
    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(formCountOf(out.path()), 3);

    // A shared form is placed in each of its cells as a page of its own is.
    using Placed = std::tuple<int, std::string, int, int>; // sheet, word, column, row
    std::vector<Placed> placed;
    for (const auto& [text, w] : allWordsOf(out.path())) {
        const int column = w.xMin > 297.5 ? 1 : 0;
        SCOPED_TRACE(text + " on sheet " + std::to_string(w.page));
        EXPECT_NEAR(w.xMin, column * 297.5 + 36, 1.5);
        placed.emplace_back(w.page, text, column, w.yMax < 421 ? 0 : 1);
    }
    std::sort(placed.begin(), placed.end());
    const std::vector<Placed> expected = {{1, "Shared", 0, 0}, {1, "Shared", 0, 1}, {1, "Shared", 1, 0},
                                          {1, label(4), 1, 1},  {2, "Shared", 0, 0}, {2, "Shared", 1, 0}};
    std::vector<Placed> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(placed, sortedExpected);
}

struct BudgetCase {
    const char* name;
    bool sharedStream;    // one stream for every page, else one each
    double budget;        // maxTotalDecodedSize in decodes of one stream; 0: the default
    int forms;            // -1: refused
};

// Four pages of 2 MB content each. What a document decodes is held to its own total, and a form drawn
// in many cells counts once.
TEST_F(NupTest, ADocumentsDecodesAreHeldToItsTotalBudget)
{
    const BudgetCase cases[] = {
        {"one stream for every page", true, 0, 1},
        {"one stream for every page, a budget of one decode and a half", true, 1.5, 1},
        {"a stream per page, a budget of one decode and a half", false, 1.5, -1},
        {"a stream per page, the default budget", false, 0, 4},
    };
    const int padding = 2 << 20;
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R 7 0 R] /Count 4 >>");
        b.obj(3, kHelvetica);
        // What decoding each stream puts out, both stages counted.
        std::vector<long long> decodes;
        for (int k = 0; k < 4; ++k) {
            const int stream = c.sharedStream ? 8 : 8 + k;
            addPage(b, 4 + k, std::to_string(stream) + " 0 R", "<< /Font << /F1 3 0 R >> >>");
            if (k == 0 || !c.sharedStream) {
                const Bomb content = bomb(label(k + 1), padding);
                b.stream(stream, kBombFilter, content.stored);
                decodes.push_back(static_cast<long long>(content.inner.size() + content.plain.size()));
            }
        }
        const long long oneDecode = decodes[0];
        Pdf pdf;
        InputLimits limits;
        if (c.budget > 0)
            limits.maxTotalDecodedSize = static_cast<long long>(c.budget * static_cast<double>(oneDecode));
        pdf.setLimits(limits);
        openBytes(pdf, finished(b));
        PdfMem& doc = *pdf.document();
        const long long decodedBefore = doc.decodedSoFar();
        const int objectsBefore = doc.objects.count();

        if (c.forms < 0) {
            EXPECT_FALSE(pdf.applyNup(u"A4", 2, 0, -1));
            EXPECT_NE(messageText().find("exceeds the limit maxTotalDecodedSize (" +
                                         std::to_string(limits.maxTotalDecodedSize) + " bytes)"),
                      std::string::npos)
                << messageText();
            EXPECT_EQ(pdf.getNumPages(), 4);
            EXPECT_EQ(doc.objects.count(), objectsBefore);
            // It stopped at the budget, not after decoding every page.
            EXPECT_LT(doc.decodedSoFar(), 2 * oneDecode);
            continue;
        }
        ASSERT_TRUE(pdf.applyNup(u"A4", 2, 0, -1)) << messageText();
        long long expected = 0;
        for (long long d : decodes)
            expected += d;
        EXPECT_EQ(doc.decodedSoFar() - decodedBefore, expected);
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(formCountOf(out.path()), c.forms);
        EXPECT_EQ(pageSizes(out.path()), std::vector<std::string>(2, "842 x 595"));
    }
}

// ---- setStationery ----

// Pages of 300 x 300 points with a black square over 50-150; each content leaves its graphics state
// scaled by half, as careless producers do. The stationery's red square covers 100-200.
std::string squaresDocument(int pages)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int k = 0; k < pages; ++k)
        kids += std::to_string(3 + 2 * k) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int k = 0; k < pages; ++k) {
        b.obj(3 + 2 * k, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents " + std::to_string(4 + 2 * k) +
                             " 0 R >>");
        b.stream(4 + 2 * k, "<< >>", "0 0 0 rg 50 50 100 100 re f 0.5 0 0 0.5 0 0 cm");
    }
    return finished(b);
}

std::string redSquareStationery()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>");
    b.stream(4, "<< >>", "1 0 0 rg 100 100 100 100 re f");
    return finished(b);
}

// The colour at (x, y), in points from the lower-left corner, of a page rendered at 72 dpi:
// 'r'ed, 'k' black, 'w'hite, '?' anything else.
char colourAt(const std::string& ppm, int x, int y)
{
    std::istringstream header(ppm);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    header >> magic >> width >> height >> maxval;
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    const size_t at = start + 3 * (static_cast<size_t>(height - 1 - y) * width + x);
    if (magic != "P6" || at + 3 > ppm.size())
        return '?';
    const auto sample = [&](int i) { return static_cast<unsigned char>(ppm[at + i]); };
    const bool r = sample(0) > 200, g = sample(1) > 200, b = sample(2) > 200;
    const bool r0 = sample(0) < 60, g0 = sample(1) < 60, b0 = sample(2) < 60;
    if (r && g0 && b0)
        return 'r';
    if (r0 && g0 && b0)
        return 'k';
    if (r && g && b)
        return 'w';
    return '?';
}

struct StationeryCase {
    const char* name;
    int start;
    int end;
    bool ontop;
    const char* pages; // per page: 'o' drawn over, 'u' drawn under, '-' not drawn
};

TEST_F(NupTest, StationeryLiesOverOrUnderThePagesOfItsRange)
{
    const StationeryCase cases[] = {
        {"every page, over", 0, -1, true, "oooo"},
        {"every page, under", 0, -1, false, "uuuu"},
        {"pages 2 and 3, over", 1, 3, true, "-oo-"},
        {"pages 2 and 3, under", 1, 3, false, "-uu-"},
        {"an end past the last page", 2, 99, true, "--oo"},
        {"a start past the last page", 7, -1, true, "----"},
        {"an empty range", 2, 2, false, "----"},
    };
    TempFile stationery;
    stationery.write(redSquareStationery());
    for (const StationeryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pdf pdf;
        openBytes(pdf, squaresDocument(4));
        ASSERT_TRUE(pdf.setStationery(toWide(stationery.path()), c.start, c.end, c.ontop)) << messageText();
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        for (int page = 1; page <= 4; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            const std::string ppm = renderPage(out.path(), page, 72);
            const char state = c.pages[page - 1];
            // Where only the page's square lies, where both do, and where only the stationery's does.
            EXPECT_EQ(colourAt(ppm, 75, 75), 'k');
            EXPECT_EQ(colourAt(ppm, 125, 125), state == 'o' ? 'r' : 'k');
            EXPECT_EQ(colourAt(ppm, 175, 175), state == '-' ? 'w' : 'r');
        }
    }
}

struct RefusedStationery {
    const char* name;
    int start;
    int end;
    std::string file;
    const char* message;
};

TEST_F(NupTest, StationeryThatCannotBeDrawnIsRefusedAndChangesNothing)
{
    TempFile red, empty;
    red.write(redSquareStationery());
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    empty.write(finished(b));
    const RefusedStationery cases[] = {
        {"a negative start", -1, -1, red.path(), "invalid start page"},
        {"an end below -1", 0, -2, red.path(), "invalid end page"},
        {"a file without pages", 0, -1, empty.path(), "the stationery file has no pages"},
        {"a file that does not exist", 0, -1, red.path() + ".missing", "could not open the stationery file"},
    };
    for (const RefusedStationery& c : cases) {
        SCOPED_TRACE(c.name);
        Pdf pdf;
        openBytes(pdf, squaresDocument(2));
        const int objectsBefore = pdf.document()->objects.count();
        EXPECT_FALSE(pdf.setStationery(toWide(c.file), c.start, c.end, true));
        EXPECT_NE(messageText().find(c.message), std::string::npos) << messageText();
        EXPECT_EQ(pdf.document()->objects.count(), objectsBefore);
    }
}

// The stationery page becomes one form that every page draws, decoded once under the document's
// limits, which the stationery file is opened with.
TEST_F(NupTest, StationeryIsOneFormDecodedOnceWithinTheBudget)
{
    const Bomb content = bomb("Stationery", 2 << 20, "20 150");
    const long long oneDecode = static_cast<long long>(content.inner.size() + content.plain.size());
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /Font << /F1 4 0 R >> >> "
             "/Contents 5 0 R >>");
    b.obj(4, kHelvetica);
    b.stream(5, kBombFilter, content.stored);
    TempFile stationery;
    stationery.write(finished(b));

    for (const double budget : {1.5, 0.5}) {
        SCOPED_TRACE(budget);
        Pdf pdf;
        InputLimits limits;
        limits.maxTotalDecodedSize = static_cast<long long>(budget * static_cast<double>(oneDecode));
        pdf.setLimits(limits);
        openBytes(pdf, squaresDocument(4));
        const int objectsBefore = pdf.document()->objects.count();
        const bool done = pdf.setStationery(toWide(stationery.path()), 0, -1, true);
        if (budget < 1) {
            EXPECT_FALSE(done);
            EXPECT_NE(messageText().find("exceeds the limit maxTotalDecodedSize"), std::string::npos) << messageText();
            EXPECT_EQ(pdf.document()->objects.count(), objectsBefore);
            continue;
        }
        ASSERT_TRUE(done) << messageText();
        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << messageText();
        const QpdfCheck check = qpdfCheck(out.path());
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(formCountOf(out.path()), 1);
        int shown = 0;
        for (const auto& [text, w] : allWordsOf(out.path()))
            shown += text == "Stationery" ? 1 : 0;
        EXPECT_EQ(shown, 4);
    }
}

TEST(NupWithoutDocument, BothOperationsNeedADocument)
{
    Pdf pdf;
    EXPECT_FALSE(pdf.applyNup(u"A4", 4, 0, -1));
    EXPECT_NE(messageText().find("no PDF file loaded"), std::string::npos) << messageText();
    Pdf::setLastErrorMessage(std::nullopt);
    EXPECT_FALSE(pdf.setStationery(u"/nonexistent.pdf", 0, -1, true));
    EXPECT_NE(messageText().find("no PDF file loaded"), std::string::npos) << messageText();
}

} // namespace
