// The reader against qpdf and pdfinfo on the well-formed fixtures of tests/data/reader: the
// cross-reference entries it ends with, every object's value, the trailer fields it keeps, and the
// pages with their boxes. The peers run live on the same files.
#include "base/files.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"
#include "support/qpdfjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Fixture {
    const char* name;
    // The file's own offsets are wrong, so the reader found objects by scanning; a stream found
    // that way takes its length from "endstream". Its /Length is then not compared, and its data may
    // lack the end of line before "endstream" that qpdf's recovered length keeps.
    bool scanned = false;
    // The peers read a copy with this one change (of the same length, so every offset holds).
    const char* peerFrom = nullptr;
    const char* peerTo = nullptr;
};

const Fixture kFixtures[] = {
    {"classic"},
    {"xrefstream"},
    {"objstm"},
    {"linearized"},
    {"linearized_updated"},
    {"incremental"},
    // An update points /Root at a new catalog 13 while catalog 1 stays in use: /Root wins.
    {"two_catalogs"},
    {"hybrid"},
    // qpdf rebuilds this table by scanning, the reader moves each entry to the header it found:
    // both name the real headers, so offsets are still compared exactly.
    {"shifted", true},
    // Offsets count from the header, 310 bytes into the file: qpdf counts from the header, the
    // reader from whichever start its view of the file has (see OffsetsMatchQpdf).
    {"junk_prefix", true},
    {"bad_startxref"},
    // qpdf does not take "1 13" starting with object 0's entry as the subsection of object 0.
    {"offbyone", false, "xref\n1 13\n", "xref\n0 13\n"},
    {"inherit"},
};

// Names the case in test names and messages.
void PrintTo(const Fixture& f, std::ostream* os)
{
    *os << f.name;
}

std::string fixturePath(const char* name)
{
    return std::string(RQ_TEST_DATA) + "/reader/" + name + ".pdf";
}

// A fixture loaded the way the engine loads a file: read whole, the bytes kept for the document.
struct Loaded {
    std::unique_ptr<char[]> bytes;
    int size = 0;
    std::unique_ptr<PdfMem> doc;

    std::string_view view() const { return {bytes.get(), static_cast<size_t>(size)}; }
};

Loaded load(const std::string& path)
{
    Loaded l;
    l.bytes = readWholeFile(path, l.size);
    if (!l.bytes)
        throw std::runtime_error("cannot read " + path);
    l.doc = std::make_unique<PdfMem>(l.bytes.get(), l.size, nullptr);
    return l;
}

// What a peer prints on stdout (its warnings go to /dev/null); an exit code other than 0 or 3
// (qpdf's "succeeded with warnings") fails the test.
std::string peerOutput(const std::string& command)
{
    const PeerResult r = runPeer("{ " + command + " 2>/dev/null; }");
    if (r.exitCode != 0 && r.exitCode != 3)
        ADD_FAILURE() << command << " exited with " << r.exitCode;
    return r.output;
}

int refNumber(const Json* j)
{
    return j && j->type == Json::String ? std::atoi(j->text.c_str()) : 0;
}

// qpdf's objects ("obj:N G R" -> {"value": ...} or {"stream": {"dict": ...}}) and trailer, and the
// raw data of its streams (a second run, since qpdf leaves /Length out of a dictionary whose data it
// prints).
struct QpdfObjects {
    Json all;
    Json withData;
    std::map<int, const Json*> byNumber;
    const Json* trailer = nullptr;

    explicit QpdfObjects(const std::string& path)
        : all(parseJson(peerOutput("qpdf --json --json-key=qpdf '" + path + "'")))
        , withData(parseJson(
              peerOutput("qpdf --json --json-key=qpdf --json-stream-data=inline --decode-level=none '" + path + "'")))
    {
        for (const auto& [key, entry] : objectsOf(all).members) {
            if (key == "trailer")
                trailer = entry.find("value");
            else if (key.rfind("obj:", 0) == 0 && !isNull(entry.find("value")))
                byNumber[std::atoi(key.c_str() + 4)] = &entry;
        }
    }

    QpdfObjects(const QpdfObjects&) = delete; // byNumber and trailer point into `all`
    QpdfObjects& operator=(const QpdfObjects&) = delete;

    // qpdf lists a free object with a null value.
    static bool isNull(const Json* value) { return value && value->type == Json::Null; }

    static const Json& objectsOf(const Json& output)
    {
        const Json* qpdf = output.find("qpdf");
        if (!qpdf || qpdf->items.size() != 2)
            throw std::runtime_error("no objects in qpdf's output");
        return qpdf->items[1];
    }

    bool isStream(int n) const { return byNumber.count(n) && byNumber.at(n)->find("stream"); }

    // A stream's raw data.
    std::string data(int n) const
    {
        for (const auto& [key, entry] : objectsOf(withData).members) {
            const Json* stream = entry.find("stream");
            if (key.rfind("obj:", 0) == 0 && std::atoi(key.c_str() + 4) == n && stream && stream->find("data"))
                return base64Decode(stream->find("data")->text);
        }
        return "";
    }

    // The value, or a stream's dictionary; null when qpdf has no such object.
    const Json* value(int n) const
    {
        const auto it = byNumber.find(n);
        if (it == byNumber.end())
            return nullptr;
        if (const Json* stream = it->second->find("stream"))
            return stream->find("dict");
        return it->second->find("value");
    }

    // The catalog: the trailer's /Root.
    int root() const { return trailer ? refNumber(trailer->find("/Root")) : 0; }
};

// A peer's path for the fixture: the file itself, or a fixed copy.
class PeerCopy {
public:
    explicit PeerCopy(const Fixture& f)
        : path_(fixturePath(f.name))
    {
        if (!f.peerFrom)
            return;
        int size = 0;
        auto bytes = readWholeFile(path_, size);
        std::string data(bytes.get(), static_cast<size_t>(size));
        const size_t at = data.find(f.peerFrom);
        if (at == std::string::npos || std::string(f.peerFrom).size() != std::string(f.peerTo).size())
            throw std::runtime_error(std::string("cannot change \"") + f.peerFrom + "\" in " + path_);
        data.replace(at, std::string(f.peerFrom).size(), f.peerTo);
        copy_ = std::make_unique<TempFile>();
        copy_->write(data);
        path_ = copy_->path();
    }
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    std::unique_ptr<TempFile> copy_;
};

class ReaderPeers : public testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        if (!havePeer("qpdf") || !havePeer("pdfinfo"))
            GTEST_SKIP() << "qpdf or poppler-utils not installed";
        loaded = load(fixturePath(GetParam().name));
        peer = std::make_unique<PeerCopy>(GetParam());
    }

    PdfMem& doc() { return *loaded.doc; }
    PdfObject* object(int n) { return doc().objects.get(n); }

    Loaded loaded;
    std::unique_ptr<PeerCopy> peer;
};

// --- cross-reference entries ---

TEST_P(ReaderPeers, OffsetsMatchQpdf)
{
    // qpdf prints in-use entries only: "N/G: uncompressed; offset = X" or
    // "N/G: compressed; stream = S, index = I".
    std::map<int, std::pair<char, int>> expected;
    std::istringstream lines(peerOutput("qpdf --show-xref '" + peer->path() + "'"));
    for (std::string line; std::getline(lines, line);) {
        int n = 0, g = 0, v = 0, index = 0;
        if (std::sscanf(line.c_str(), "%d/%d: uncompressed; offset = %d", &n, &g, &v) == 3)
            expected[n] = {'n', v};
        else if (std::sscanf(line.c_str(), "%d/%d: compressed; stream = %d, index = %d", &n, &g, &v, &index) == 4)
            expected[n] = {'c', v};
    }
    ASSERT_FALSE(expected.empty());

    // Offsets count from the first byte of the file, or from the header when the reader re-based
    // its view on it; either way they name the object's header.
    const int header = static_cast<int>(loaded.view().find("%PDF-"));
    for (const auto& [n, entry] : expected) {
        const XrefEntry got = doc().xref.get(n);
        EXPECT_EQ(got.type, entry.first) << "object " << n;
        if (entry.first == 'c') {
            EXPECT_EQ(got.value, entry.second) << "object " << n << ": object stream";
        } else if (got.value != entry.second + header) {
            EXPECT_EQ(got.value, entry.second) << "object " << n << ": offset";
        }
    }
    for (int n = 0; n < doc().xref.count(); ++n) {
        const char type = doc().xref.get(n).type;
        if ((type == 'n' || type == 'c') && !expected.count(n))
            ADD_FAILURE() << "object " << n << " is in use ('" << type << "') for the reader, not for qpdf";
    }
}

// --- object values ---

// The keys a page does not take from its ancestors, and those the reader removes from an unsigned
// document's pages.
const std::set<std::string> kNotInherited = {"/Parent", "/Count", "/B", "/StructParents", "/PieceInfo", "/Kids"};
const char* const kRemovedFromPages[] = {"/StructParents", "/PieceInfo", "/B"};

// The page tree as the reader walks it from the catalog's /Pages: its pages, and the nodes without
// /Type (which the walk takes for /Pages nodes).
struct PageTree {
    std::set<int> pages;
    std::set<int> typelessNodes;
};

PageTree walkPageTree(const QpdfObjects& q)
{
    PageTree tree;
    std::set<int> seen;
    const Json* catalog = q.value(q.root());
    std::vector<int> todo = {catalog ? refNumber(catalog->find("/Pages")) : 0};
    while (!todo.empty()) {
        const int n = todo.back();
        todo.pop_back();
        const Json* v = q.value(n);
        if (!seen.insert(n).second || !v || v->type != Json::Object)
            continue;
        const Json* type = v->find("/Type");
        if (type && type->text == "/Page") {
            tree.pages.insert(n);
            continue;
        }
        const Json* kids = v->find("/Kids");
        if (kids && kids->type == Json::String)
            kids = q.value(refNumber(kids));
        if (!kids || kids->type != Json::Array)
            continue;
        if (!type)
            tree.typelessNodes.insert(n);
        for (const Json& kid : kids->items)
            todo.push_back(refNumber(&kid));
    }
    return tree;
}

// Object n as the reader must hold it, from qpdf's raw view: a page of the tree has every key of
// its ancestors that it lacks (the nearest ancestor first) and has lost the three removed keys; a
// node without /Type has been given /Type /Pages.
Json expectedValue(const QpdfObjects& q, int n, const PageTree& tree)
{
    Json v = *q.value(n);
    if (tree.typelessNodes.count(n))
        v.members["/Type"] = Json::string("/Pages");
    if (!tree.pages.count(n))
        return v;
    for (const char* key : kRemovedFromPages)
        v.members.erase(key);
    std::set<int> seen = {n};
    for (int parent = refNumber(q.value(n)->find("/Parent")); parent && seen.insert(parent).second;) {
        const Json* ancestor = q.value(parent);
        if (!ancestor)
            break;
        for (const auto& [key, value] : ancestor->members)
            if (!kNotInherited.count(key) && !v.find(key))
                v.members[key] = value;
        parent = refNumber(ancestor->find("/Parent"));
    }
    return v;
}

TEST_P(ReaderPeers, ObjectsMatchQpdfJson)
{
    const QpdfObjects q(peer->path());
    const PageTree tree = walkPageTree(q);

    for (const auto& object : q.byNumber) {
        const int n = object.first;
        PdfObject* o = this->object(n);
        if (!o || !o->value) {
            ADD_FAILURE() << "object " << n << ": qpdf has it, the reader has not";
            continue;
        }
        Json want = expectedValue(q, n, tree);
        Json got = qpdfJsonOf(o->value.get());
        if (q.isStream(n)) {
            ASSERT_EQ(o->kind, PdfObject::Stream) << "object " << n;
            if (GetParam().scanned) {
                want.members.erase("/Length");
                got.members.erase("/Length");
            }
            std::string data = q.data(n);
            const std::string_view bytes = static_cast<StreamDict*>(o)->bytes.view();
            if (GetParam().scanned && data.size() > bytes.size() && data.compare(0, bytes.size(), bytes) == 0) {
                const std::string_view tail = std::string_view(data).substr(bytes.size());
                if (tail == "\n" || tail == "\r" || tail == "\r\n")
                    data.resize(bytes.size());
            }
            EXPECT_EQ(bytes, data) << "object " << n << ": stream data";
        }
        const std::string difference = jsonDifference(want, got);
        EXPECT_EQ(difference, "") << "object " << n << ": " << got.dump();
    }
    for (int n = 1; n < doc().objects.count(); ++n)
        if (object(n) && !q.byNumber.count(n))
            ADD_FAILURE() << "object " << n << ": the reader has it, qpdf has not";
}

TEST_P(ReaderPeers, TrailerFieldsMatchQpdf)
{
    const QpdfObjects q(peer->path());
    ASSERT_NE(q.trailer, nullptr);
    EXPECT_EQ(doc().catalog, q.root());
    ASSERT_NE(q.value(q.root()), nullptr);
    EXPECT_EQ(doc().pages, refNumber(q.value(q.root())->find("/Pages")));
    EXPECT_EQ(doc().info, refNumber(q.trailer->find("/Info")));
    const Json* id = q.trailer->find("/ID");
    EXPECT_EQ(doc().hasId, id != nullptr);
    if (id && id->items.size() == 2) {
        EXPECT_EQ(qpdfStringJson(doc().id0).text, id->items[0].text);
        EXPECT_EQ(qpdfStringJson(doc().id1).text, id->items[1].text);
    }
    const Json* version = q.all.find("qpdf")->items.at(0).find("pdfversion");
    ASSERT_NE(version, nullptr);
    EXPECT_DOUBLE_EQ(doc().version, std::stod(version->text));
    EXPECT_FALSE(doc().madeByUs);
}

// --- pages ---

struct Box {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct PeerPage {
    Box media, crop;
    int rotate = 0;
    int object = 0;
};

// pdfinfo's pages ("Page    1 MediaBox:     0.00 ..." and "Page    1 rot:  90") with qpdf's page
// objects in order.
std::vector<PeerPage> peerPages(const std::string& path)
{
    const std::string info = peerOutput("pdfinfo '" + path + "'");
    const size_t at = info.find("Pages:");
    const int count = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
    std::vector<PeerPage> pages(static_cast<size_t>(count));
    std::istringstream lines(
        peerOutput("pdfinfo -box -f 1 -l " + std::to_string(count) + " '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        int i = 0, rotate = 0;
        char name[16] = {};
        Box b;
        if (std::sscanf(line.c_str(), "Page %d %15[A-Za-z]: %lf %lf %lf %lf", &i, name, &b.x1, &b.y1, &b.x2, &b.y2) == 6 &&
            i >= 1 && i <= count) {
            if (std::string(name) == "MediaBox")
                pages[i - 1].media = b;
            if (std::string(name) == "CropBox")
                pages[i - 1].crop = b;
        } else if (std::sscanf(line.c_str(), "Page %d rot: %d", &i, &rotate) == 2 && i >= 1 && i <= count) {
            pages[i - 1].rotate = rotate;
        }
    }
    const Json json = parseJson(peerOutput("qpdf --json --json-key=pages '" + path + "'"));
    const Json* list = json.find("pages");
    for (size_t i = 0; list && i < list->items.size() && i < pages.size(); ++i)
        pages[i].object = refNumber(list->items[i].find("object"));
    return pages;
}

// A box of the page's own dictionary (inherited ones are in it by now), corners ordered.
Box ownBox(PageDict* page, const char* key)
{
    const Tok* a = page->value ? page->value->get(key) : nullptr;
    if (!a || a->kind != TokArray || a->count() < 4)
        return {};
    const double v[4] = {a->item(0)->getReal(), a->item(1)->getReal(), a->item(2)->getReal(), a->item(3)->getReal()};
    return {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

void expectBox(const Box& want, const Box& got, const std::string& what)
{
    // pdfinfo prints two decimals.
    EXPECT_NEAR(got.x1, want.x1, 0.006) << what;
    EXPECT_NEAR(got.y1, want.y1, 0.006) << what;
    EXPECT_NEAR(got.x2, want.x2, 0.006) << what;
    EXPECT_NEAR(got.y2, want.y2, 0.006) << what;
}

TEST_P(ReaderPeers, PagesMatchPdfinfo)
{
    const std::vector<PeerPage> want = peerPages(peer->path());
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(doc().pageList.count(), static_cast<int>(want.size()));
    for (int i = 0; i < doc().pageList.count(); ++i) {
        PageDict* page = doc().pageList.get(i);
        const PeerPage& w = want[static_cast<size_t>(i)];
        const std::string at = "page " + std::to_string(i + 1);
        ASSERT_NE(page, nullptr) << at;
        EXPECT_EQ(page->objectNumber, w.object) << at;
        expectBox(w.media, ownBox(page, "/MediaBox"), at + " MediaBox");
        // pdfinfo gives the crop box (the media box when there is none); the reader's size and origin
        // are the crop box's. The fixtures keep crop boxes inside media boxes, since pdfinfo clips.
        EXPECT_EQ(page->width, std::lround(w.crop.x2 - w.crop.x1)) << at;
        EXPECT_EQ(page->height, std::lround(w.crop.y2 - w.crop.y1)) << at;
        EXPECT_EQ(page->left, std::lround(w.crop.x1)) << at;
        EXPECT_EQ(page->bottom, std::lround(w.crop.y1)) << at;
        EXPECT_NEAR(page->leftReal, w.crop.x1, 0.006) << at;
        EXPECT_NEAR(page->bottomReal, w.crop.y1, 0.006) << at;
        EXPECT_EQ((page->readRotate() % 360 + 360) % 360, w.rotate) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderPeers, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

} // namespace
