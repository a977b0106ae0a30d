// The outline editor on object tables: opening or creating the root, the links and counts of the
// items it adds, the destinations it writes, the repair of damaged outlines (loops, dangling and
// shared links, stale counts) and outlines far too long or deep for recursion. Written files are read
// back by mutool (the items in order) and checked by qpdf.
#include "base/ex.h"
#include "pdflib/doc/outline.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/docfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A one-page document (catalog 1, pages 2, page 3) with `extra` objects and `catalogExtra` keys in
// the catalog. Outline objects are numbered from 10 in these tests.
Doc outlineDoc(const std::map<int, std::string>& extra, const std::string& catalogExtra = "/Outlines 10 0 R")
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    for (const auto& [n, body] : extra)
        b.obj(n, body);
    return loadBuilt(b);
}

std::string exMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Ex& e) {
        return e.message();
    }
    return "<no Ex>";
}

// A written value without the writer's spacing before "]" and ">>" and at the end.
std::string squeezed(std::string s)
{
    for (const char* closer : {" ]", " >>"})
        for (size_t at; (at = s.find(closer)) != std::string::npos;)
            s.erase(at, 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n'))
        s.pop_back();
    return s;
}

int link(const PdfObjects& t, int n, const char* key)
{
    const Tok* v = t.getValue(n);
    const Tok* l = v ? v->get(key) : nullptr;
    return l && l->kind == TokRef ? l->intValue : 0;
}

// /Count as written; "-" when absent.
std::string countOf(const PdfObjects& t, int n)
{
    const Tok* c = t.getValue(n)->get("/Count");
    return c ? squeezed(tb::written(c)) : "-";
}

std::string titleOf(const PdfObjects& t, int n)
{
    const Tok* title = t.getValue(n)->get("/Title");
    return title ? PdfString::decode(title->textView()) : "?";
}

// The tree under root by titles, children in brackets: "A[B C] D". Follows the links with a guard,
// so a loop left behind shows as "!".
std::string shape(const PdfObjects& t, int parent, std::set<int>& seen)
{
    std::string out;
    for (int c = link(t, parent, "/First"); c; c = link(t, c, "/Next")) {
        if (!seen.insert(c).second)
            return out + "!";
        if (!out.empty())
            out += ' ';
        out += titleOf(t, c);
        if (link(t, c, "/First")) {
            out += '[';
            out += shape(t, c, seen);
            out += ']';
        }
    }
    return out;
}

std::string shape(const PdfObjects& t, int root)
{
    std::set<int> seen{root};
    return shape(t, root, seen);
}

// The first link or count under root that disagrees with the tree; empty when all agree.
std::string linkErrors(const PdfObjects& t, int root)
{
    std::vector<int> order{root};
    std::map<int, int> parentOf;
    std::set<int> seen{root};
    for (size_t i = 0; i < order.size(); ++i) {
        const int p = order[i];
        int previous = 0;
        for (int c = link(t, p, "/First"); c; c = link(t, c, "/Next")) {
            if (!seen.insert(c).second)
                return "item " + std::to_string(c) + " reached twice";
            if (link(t, c, "/Parent") != p)
                return "/Parent of " + std::to_string(c);
            if (link(t, c, "/Prev") != previous)
                return "/Prev of " + std::to_string(c);
            parentOf[c] = p;
            order.push_back(c);
            previous = c;
        }
        if (link(t, p, "/Last") != previous)
            return "/Last of " + std::to_string(p);
    }
    std::map<int, int> descendants;
    for (size_t i = order.size(); i-- > 1;)
        descendants[parentOf[order[i]]] += descendants[order[i]] + 1;
    for (int n : order) {
        const int d = descendants[n];
        const std::string expected = d > 0 || n == root ? std::to_string(d) : "-";
        if (countOf(t, n) != expected)
            return "/Count of " + std::to_string(n) + " is " + countOf(t, n) + ", not " + expected;
    }
    return {};
}

std::string dest(const PdfObjects& t, int n)
{
    const Tok* d = t.getValue(n)->get("/Dest");
    return d ? squeezed(tb::written(d)) : "-";
}

// A table built directly (no parser), for outlines of a hundred thousand items: catalog 1 with
// /Outlines 2, items from 3.
struct BigTable {
    PdfObjects table;

    BigTable() { put(1, tb::dict({{"/Type", tb::name("/Catalog")}, {"/Outlines", tb::ref(2)}})); }
    void put(int n, Tok* value) { table.put(n, std::make_unique<PdfObject>(n, tb::own(value))); }
    static Tok* item(int n, int parent, int prev, int next, int first = 0)
    {
        auto* d = new Tok(TokDict);
        std::string title = "(";
        title += std::to_string(n);
        title += ')';
        d->add("/Title", TokPtr(tb::str(title.c_str())));
        for (auto [key, m] : {std::pair{"/Parent", parent}, {"/Prev", prev}, {"/Next", next}, {"/First", first}})
            if (m)
                d->addRef(key, m);
        return d;
    }
};

// --- Opening -------------------------------------------------------------------------------------

TEST(OutlineOpen, CatalogWithoutUsableOutlinesGetsNewEmptyRoot)
{
    struct Case {
        const char* what;
        std::string catalogExtra;
        std::map<int, std::string> objects;
    };
    const Case cases[] = {
        {"no /Outlines", "", {}},
        {"direct dictionary", "/Outlines << /Count 0 >>", {}},
        {"missing object", "/Outlines 10 0 R", {}},
        {"not a dictionary", "/Outlines 10 0 R", {{10, "42"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc doc = outlineDoc(c.objects, c.catalogExtra);
        PdfObjects& t = doc->objects;
        const int before = t.count();
        PdfOutlineTreeNoPdfMem tree;
        EXPECT_EQ(tree.open(t, doc->catalog), 1);
        const int root = tree.rootNumber();
        EXPECT_EQ(root, before);
        EXPECT_EQ(link(t, doc->catalog, "/Outlines"), root);
        EXPECT_EQ(squeezed(written(*doc, root)), "<</Count 0>>");
        EXPECT_TRUE(t.get(root)->modified);
        EXPECT_TRUE(t.get(doc->catalog)->modified);
        // The catalog's reference is known to the table's lists.
        EXPECT_TRUE(t.get(root)->referencedBy.contains(t.getValue(doc->catalog)));
    }
}

TEST(OutlineOpen, RejectsMissingCatalog)
{
    Doc doc = outlineDoc({{10, "<< /Count 0 >>"}, {12, "(not a dictionary)"}});
    for (int catalog : {0, -1, 11, 12, 5000}) {
        PdfOutlineTreeNoPdfMem tree;
        EXPECT_EQ(exMessage([&] { tree.open(doc->objects, catalog); }), "Must supply valid catalog ob num")
            << catalog;
        EXPECT_EQ(tree.rootNumber(), 0);
    }
}

TEST(OutlineOpen, SoundOutlineIsCountedAndLeftUnmodified)
{
    // Two top-level items, the first with one child; counts already right.
    Doc doc = outlineDoc({
        {10, "<< /Type /Outlines /First 11 0 R /Last 13 0 R /Count 3 >>"},
        {11, "<< /Title (A) /Parent 10 0 R /Next 13 0 R /First 12 0 R /Last 12 0 R /Count 1 >>"},
        {12, "<< /Title (A1) /Parent 11 0 R >>"},
        {13, "<< /Title (B) /Parent 10 0 R /Prev 11 0 R >>"},
    });
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    EXPECT_EQ(tree.open(t, doc->catalog), 4);
    EXPECT_EQ(tree.rootNumber(), 10);
    EXPECT_EQ(shape(t, 10), "A[A1] B");
    EXPECT_EQ(linkErrors(t, 10), "");
    // An incremental save writes modified objects only: opening must not touch a sound outline.
    for (int n = 1; n < t.count(); ++n)
        EXPECT_FALSE(t.get(n) && t.get(n)->modified) << n;
}

TEST(OutlineOpen, RepairsInconsistentLinksAndCounts)
{
    // Wrong /Parent, missing /Prev, /Last naming the first child, counts stale, a real, a string, and
    // a /Count on a leaf.
    Doc doc = outlineDoc({
        {10, "<< /First 11 0 R /Last 11 0 R /Count (7) >>"},
        {11, "<< /Title (A) /Parent 3 0 R /Next 12 0 R /Count 2.5 >>"},
        {12, "<< /Title (B) /Next 13 0 R /First 14 0 R /Count 9 >>"},
        {13, "<< /Title (C) /Prev 11 0 R /Parent 10 0 R >>"},
        {14, "<< /Title (B1) /Prev 12 0 R >>"},
    });
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    EXPECT_EQ(tree.open(t, doc->catalog), 5);
    EXPECT_EQ(shape(t, 10), "A B[B1] C");
    EXPECT_EQ(linkErrors(t, 10), "");
    EXPECT_EQ(countOf(t, 10), "4");
    EXPECT_EQ(countOf(t, 11), "-");
    EXPECT_EQ(countOf(t, 12), "1");
    EXPECT_TRUE(t.get(11)->modified);
    // The new links are in the reference lists: the page no longer lists item 11 as a referrer, the
    // root does.
    const Tok* itemA = t.getValue(11);
    EXPECT_FALSE(t.get(3)->referencedBy.contains(itemA));
    EXPECT_TRUE(t.get(10)->referencedBy.contains(itemA));

    // The stale /Last must not make a new item replace B and C.
    const int added = tree.addItem(10, u"D", 3, nullptr, nullptr);
    EXPECT_EQ(shape(t, 10), "A B[B1] C D");
    EXPECT_EQ(link(t, 10, "/Last"), added);
    EXPECT_EQ(linkErrors(t, 10), "");
}

// --- Damaged outlines ----------------------------------------------------------------------------

TEST(OutlineOpen, LoopsDanglingAndSharedLinksEndTheChain)
{
    struct Case {
        const char* what;
        std::map<int, std::string> objects;
        const char* shape;
    };
    const Case cases[] = {
        {"/Next back to the first item",
         {{10, "<< /First 11 0 R /Last 13 0 R >>"},
          {11, "<< /Title (A) /Parent 10 0 R /Next 12 0 R >>"},
          {12, "<< /Title (B) /Parent 10 0 R /Prev 11 0 R /Next 13 0 R >>"},
          {13, "<< /Title (C) /Parent 10 0 R /Prev 12 0 R /Next 11 0 R >>"}},
         "A B C"},
        {"/Next to itself",
         {{10, "<< /First 11 0 R /Last 11 0 R >>"}, {11, "<< /Title (A) /Parent 10 0 R /Next 11 0 R >>"}},
         "A"},
        {"/First back to the root",
         {{10, "<< /First 11 0 R /Last 11 0 R >>"},
          {11, "<< /Title (A) /Parent 10 0 R /First 12 0 R >>"},
          {12, "<< /Title (A1) /Parent 11 0 R /First 10 0 R >>"}},
         "A[A1]"},
        {"/First to its own item",
         {{10, "<< /First 11 0 R >>"}, {11, "<< /Title (A) /First 11 0 R /Last 11 0 R /Count 1 >>"}},
         "A"},
        {"/First of the root to the root", {{10, "<< /First 10 0 R /Count 1 >>"}}, ""},
        {"an item under two parents",
         {{10, "<< /First 11 0 R >>"},
          {11, "<< /Title (A) /Next 12 0 R /First 13 0 R >>"},
          {12, "<< /Title (B) /First 13 0 R >>"},
          {13, "<< /Title (X) >>"}},
         "A[X] B"},
        {"/Next to a missing object",
         {{10, "<< /First 11 0 R >>"}, {11, "<< /Title (A) /Next 99 0 R >>"}},
         "A"},
        {"/Next to a number, /First a name",
         {{10, "<< /First 11 0 R >>"}, {11, "<< /Title (A) /Next 12 0 R /First /Oops >>"}, {12, "7"}},
         "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc doc = outlineDoc(c.objects);
        PdfObjects& t = doc->objects;
        PdfOutlineTreeNoPdfMem tree;
        tree.open(t, doc->catalog);
        EXPECT_EQ(shape(t, 10), c.shape);
        EXPECT_EQ(linkErrors(t, 10), "");
        // The repaired tree takes new items like any other.
        tree.addItem(10, u"Z", 3, nullptr, nullptr);
        EXPECT_EQ(shape(t, 10), std::string(c.shape) + (*c.shape ? " Z" : "Z"));
        EXPECT_EQ(linkErrors(t, 10), "");
    }
}

TEST(OutlineCount, StopsAtLoopsMadeAfterOpening)
{
    Doc doc = outlineDoc({{10, "<< >>"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const int a = tree.addItem(10, u"A", 3, nullptr, nullptr);
    const int a1 = tree.addItem(a, u"A1", 3, nullptr, nullptr);
    const int b = tree.addItem(10, u"B", 3, nullptr, nullptr);
    // Loops that neither the walk over /Next nor the one over /First may follow forever.
    t.setKey(b, "/Next", Tok::newRef(a));
    t.setKey(a1, "/First", Tok::newRef(10));
    EXPECT_EQ(tree.countItems(10), 4);
    EXPECT_EQ(countOf(t, 10), "3");
    EXPECT_EQ(countOf(t, a), "1");
    const Vector<int> top = outlineChildren(t, 10);
    ASSERT_EQ(top.count(), 2);
    EXPECT_EQ(top.get(0), a);
    EXPECT_EQ(top.get(1), b);
    EXPECT_EQ(outlineChildren(t, a1).count(), 0);
    EXPECT_EQ(exMessage([&] { tree.countItems(99); }), "invalid obnum");
}

TEST(OutlineOpen, HundredThousandLongAndDeepOutlines)
{
    constexpr int kItems = 100000;

    // One chain of top-level items, consistent as a loaded file would be.
    {
        BigTable big;
        big.put(2, tb::dict({{"/First", tb::ref(3)}, {"/Last", tb::ref(kItems + 2)}}));
        for (int n = 3; n < kItems + 3; ++n)
            big.put(n, BigTable::item(n, 2, n > 3 ? n - 1 : 0, n < kItems + 2 ? n + 1 : 0));
        big.table.rebuildReferences();
        PdfOutlineTreeNoPdfMem tree;
        EXPECT_EQ(tree.open(big.table, 1), kItems + 1);
        EXPECT_EQ(countOf(big.table, 2), std::to_string(kItems));
        EXPECT_EQ(outlineChildren(big.table, 2).count(), kItems);
        const int added = tree.addItem(2, u"end", 5, nullptr, nullptr);
        EXPECT_EQ(countOf(big.table, 2), std::to_string(kItems + 1));
        EXPECT_EQ(link(big.table, kItems + 2, "/Next"), added);
        EXPECT_EQ(link(big.table, 2, "/Last"), added);
    }
    // One item inside the other, a hundred thousand deep, without /Parent, /Last or /Count.
    {
        BigTable big;
        big.put(2, tb::dict({{"/First", tb::ref(3)}}));
        for (int n = 3; n < kItems + 3; ++n)
            big.put(n, BigTable::item(n, 0, 0, 0, n < kItems + 2 ? n + 1 : 0));
        big.table.rebuildReferences();
        PdfOutlineTreeNoPdfMem tree;
        EXPECT_EQ(tree.open(big.table, 1), kItems + 1);
        EXPECT_EQ(countOf(big.table, 3), std::to_string(kItems - 1));
        EXPECT_EQ(countOf(big.table, kItems + 1), "1");
        EXPECT_EQ(countOf(big.table, kItems + 2), "-");
        EXPECT_EQ(link(big.table, kItems + 2, "/Parent"), kItems + 1);
        EXPECT_EQ(link(big.table, kItems + 1, "/Last"), kItems + 2);
    }
    // A long loop: the last of the chain leads back to the first.
    {
        BigTable big;
        big.put(2, tb::dict({{"/First", tb::ref(3)}}));
        for (int n = 3; n < kItems + 3; ++n)
            big.put(n, BigTable::item(n, 2, 0, n < kItems + 2 ? n + 1 : 3));
        big.table.rebuildReferences();
        PdfOutlineTreeNoPdfMem tree;
        EXPECT_EQ(tree.open(big.table, 1), kItems + 1);
        EXPECT_EQ(link(big.table, kItems + 2, "/Next"), 0);
        EXPECT_EQ(link(big.table, 2, "/Last"), kItems + 2);
        EXPECT_EQ(link(big.table, 4, "/Prev"), 3);
    }
}

// --- Adding items --------------------------------------------------------------------------------

TEST(OutlineAdd, TwoItemsUnderTheRoot)
{
    Doc doc = outlineDoc({}, "");
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const int root = tree.rootNumber();
    const int a = tree.addItem(root, u"First", 3, nullptr, nullptr);
    const int b = tree.addItem(root, u"Second", 3, nullptr, nullptr);
    EXPECT_EQ(a, root + 1);
    EXPECT_EQ(b, root + 2);
    EXPECT_EQ(link(t, root, "/First"), a);
    EXPECT_EQ(link(t, root, "/Last"), b);
    EXPECT_EQ(link(t, a, "/Next"), b);
    EXPECT_EQ(link(t, b, "/Prev"), a);
    EXPECT_EQ(link(t, a, "/Prev"), 0);
    EXPECT_EQ(link(t, b, "/Next"), 0);
    EXPECT_EQ(link(t, a, "/Parent"), root);
    EXPECT_EQ(link(t, b, "/Parent"), root);
    EXPECT_EQ(countOf(t, root), "2");
    EXPECT_EQ(countOf(t, a), "-");
    EXPECT_EQ(countOf(t, b), "-");
    EXPECT_EQ(titleOf(t, b), "Second");
    for (int n : {root, a, b})
        EXPECT_TRUE(t.get(n)->modified) << n;
    // Both items are listed as referrers of the root and of the page.
    EXPECT_TRUE(t.get(root)->referencedBy.contains(t.getValue(a)));
    EXPECT_TRUE(t.get(3)->referencedBy.contains(t.getValue(b)));
}

TEST(OutlineAdd, NestedItemsCountAllDescendants)
{
    Doc doc = outlineDoc({{10, "<< >>"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const int a = tree.addItem(10, u"A", 3, nullptr, nullptr);
    const int a1 = tree.addItem(a, u"A1", 3, nullptr, nullptr);
    tree.addItem(a1, u"A1x", 3, nullptr, nullptr);
    tree.addItem(a, u"A2", 3, nullptr, nullptr);
    tree.addItem(10, u"B", 3, nullptr, nullptr);
    EXPECT_EQ(shape(t, 10), "A[A1[A1x] A2] B");
    EXPECT_EQ(linkErrors(t, 10), "");
    EXPECT_EQ(countOf(t, 10), "5");
    EXPECT_EQ(countOf(t, a), "3");
    EXPECT_EQ(countOf(t, a1), "1");
    EXPECT_EQ(tree.countItems(10), 6);
}

TEST(OutlineAdd, Destinations)
{
    const double zero = 0, top = 792, left = 72.5, y700 = 700;
    struct Case {
        const double* x;
        const double* y;
        const char* dest;
    };
    const Case cases[] = {
        {&zero, &top, "[3 0 R /XYZ 0 792 0]"},
        {nullptr, nullptr, "[3 0 R /XYZ]"},
        {&left, nullptr, "[3 0 R /XYZ 72.5]"},
        // A top alone must not be read as a left.
        {nullptr, &y700, "[3 0 R /XYZ null 700]"},
    };
    Doc doc = outlineDoc({{10, "<< >>"}});
    PdfOutlineTreeNoPdfMem tree;
    tree.open(doc->objects, doc->catalog);
    for (const Case& c : cases) {
        const int n = tree.addItem(10, u"Item", 3, c.x, c.y);
        EXPECT_EQ(dest(doc->objects, n), c.dest);
    }
}

TEST(OutlineAdd, MissingTitleOrPageMakesNothing)
{
    Doc doc = outlineDoc({{10, "<< /Count 0 >>"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const int before = t.count();
    EXPECT_EQ(tree.addItem(10, u"Title", 0, nullptr, nullptr), 0);
    EXPECT_EQ(tree.addItem(10, u"Title", -4, nullptr, nullptr), 0);
    EXPECT_EQ(tree.addItem(10, nullptr, 3, nullptr, nullptr), 0);
    EXPECT_EQ(t.count(), before);
    EXPECT_EQ(squeezed(written(*doc, 10)), "<</Count 0>>");
    EXPECT_FALSE(t.get(10)->modified);
}

TEST(OutlineSet, RewritesTitleAndDestination)
{
    Doc doc = outlineDoc({{10, "<< /First 11 0 R /Last 11 0 R /Count 1 >>"},
                          {11, "<< /Title (Old) /Parent 10 0 R /Dest [3 0 R /Fit] >>"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const double x = 10, y = 20;
    tree.setItem(11, u"Neu \u00fc \u4e2d", 3, &x, &y);
    EXPECT_EQ(PdfString::toWide(t.getValue(11)->get("/Title")->textView()), u"Neu \u00fc \u4e2d");
    EXPECT_EQ(dest(t, 11), "[3 0 R /XYZ 10 20 0]");
    // Page 0 leaves the destination; a null title leaves the title.
    tree.setItem(11, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(dest(t, 11), "[3 0 R /XYZ 10 20 0]");
    EXPECT_EQ(PdfString::toWide(t.getValue(11)->get("/Title")->textView()), u"Neu \u00fc \u4e2d");
}

TEST(OutlineSet, Errors)
{
    Doc doc = outlineDoc({{10, "<< >>"}, {12, "5"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem closed;
    EXPECT_EQ(exMessage([&] { closed.setItem(10, u"A", 3, nullptr, nullptr); }), "outline tree not open");
    EXPECT_EQ(exMessage([&] { closed.addItem(10, u"A", 3, nullptr, nullptr); }), "outline tree not open");

    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    for (int n : {0, -2, 11, 12, 9999})
        EXPECT_EQ(exMessage([&] { tree.setItem(n, u"A", 3, nullptr, nullptr); }), "invalid ob num") << n;
    // A new item under a parent that is not there is refused before anything is made.
    const int before = t.count();
    EXPECT_EQ(exMessage([&] { tree.addItem(11, u"A", 3, nullptr, nullptr); }), "invalid ob num");
    EXPECT_EQ(t.count(), before);
}

// --- Appending existing items --------------------------------------------------------------------

TEST(OutlineAppend, RefusesLoopsAndDuplicates)
{
    Doc doc = outlineDoc({{10, "<< >>"}});
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const int a = tree.addItem(10, u"A", 3, nullptr, nullptr);
    const int a1 = tree.addItem(a, u"A1", 3, nullptr, nullptr);
    const int b = tree.addItem(10, u"B", 3, nullptr, nullptr);
    const std::string before = shape(t, 10);

    EXPECT_EQ(exMessage([&] { tree.appendChild(a, a); }),
              "outline item " + std::to_string(a) + " cannot go under itself");
    EXPECT_EQ(exMessage([&] { tree.appendChild(a1, 10); }),
              "outline item 10 cannot go under itself");
    EXPECT_EQ(exMessage([&] { tree.appendChild(a1, a); }),
              "outline item " + std::to_string(a) + " cannot go under itself");
    EXPECT_EQ(exMessage([&] { tree.appendChild(10, b); }),
              "outline item " + std::to_string(b) + " is a child of 10 already");
    EXPECT_EQ(exMessage([&] { tree.appendChild(10, a); }),
              "outline item " + std::to_string(a) + " is a child of 10 already");
    EXPECT_EQ(exMessage([&] { tree.appendChild(10, 99); }), "invalid ob num");
    EXPECT_EQ(exMessage([&] { tree.appendChild(99, a); }), "invalid ob num");
    Vector<int> twice(2);
    twice.push(a1);
    twice.push(a1);
    EXPECT_EQ(exMessage([&] { tree.appendChildren(b, twice); }),
              "outline item " + std::to_string(a1) + " is a child of " + std::to_string(b) + " already");
    EXPECT_EQ(shape(t, 10), before);
    EXPECT_EQ(linkErrors(t, 10), "");
}

TEST(OutlineAppend, CopiedItemsWithStaleLinksJoinTheEnd)
{
    // Items 20 to 22 as a merge copies them: still linked to each other and to their old root 19,
    // which is not part of this outline.
    Doc doc = outlineDoc({
        {10, "<< /First 11 0 R /Last 11 0 R /Count 1 >>"},
        {11, "<< /Title (Own) /Parent 10 0 R >>"},
        {19, "<< /First 20 0 R /Last 22 0 R /Count 4 >>"},
        {20, "<< /Title (C1) /Parent 19 0 R /Next 21 0 R /First 23 0 R /Last 23 0 R /Count 1 >>"},
        {21, "<< /Title (C2) /Parent 19 0 R /Prev 20 0 R /Next 22 0 R >>"},
        {22, "<< /Title (C3) /Parent 19 0 R /Prev 21 0 R >>"},
        {23, "<< /Title (C1a) /Parent 20 0 R >>"},
    });
    PdfObjects& t = doc->objects;
    PdfOutlineTreeNoPdfMem tree;
    tree.open(t, doc->catalog);
    const Vector<int> copied = outlineChildren(t, 19);
    ASSERT_EQ(copied.count(), 3);

    // One by one, as the merge names it, and all at once: the same tree.
    tree.appendChild(10, copied.get(0));
    EXPECT_EQ(shape(t, 10), "Own C1[C1a]");
    EXPECT_EQ(linkErrors(t, 10), "");
    Vector<int> rest(2);
    rest.push(copied.get(1));
    rest.push(copied.get(2));
    tree.appendChildren(10, rest);
    EXPECT_EQ(shape(t, 10), "Own C1[C1a] C2 C3");
    EXPECT_EQ(linkErrors(t, 10), "");
    EXPECT_EQ(countOf(t, 10), "5");
    // The old root no longer counts as a referrer target of the moved items.
    EXPECT_FALSE(t.get(19)->referencedBy.contains(t.getValue(21)));
}

// A long chain moved in one call ends in one pass: an append that relisted the items one by one would
// run past the test's own time-out.
TEST(OutlineAppend, HundredThousandItemsAtOnce)
{
    constexpr int kItems = 100000;
    BigTable big;
    big.put(2, tb::dict({}));
    // A source chain under 3, as a merge would walk it.
    big.put(3, tb::dict({{"/First", tb::ref(4)}}));
    for (int n = 4; n < kItems + 4; ++n)
        big.put(n, BigTable::item(n, 3, n > 4 ? n - 1 : 0, n < kItems + 3 ? n + 1 : 0));
    big.table.rebuildReferences();
    PdfOutlineTreeNoPdfMem tree;
    tree.open(big.table, 1);
    const Vector<int> items = outlineChildren(big.table, 3);
    ASSERT_EQ(items.count(), kItems);
    tree.appendChildren(2, items);
    EXPECT_EQ(countOf(big.table, 2), std::to_string(kItems));
    EXPECT_EQ(link(big.table, 2, "/First"), 4);
    EXPECT_EQ(link(big.table, 2, "/Last"), kItems + 3);
    EXPECT_EQ(link(big.table, 500, "/Parent"), 2);
    EXPECT_EQ(link(big.table, 500, "/Prev"), 499);
}

// --- Written files -------------------------------------------------------------------------------

bool havePeers()
{
    return havePeer("mutool") && havePeer("qpdf");
}

// mutool's listing of the outline: one line per item in order, deeper items indented.
std::string mutoolOutline(PdfMem& doc)
{
    TempFile file;
    writeForPeers(doc, file);
    const PeerResult check = runPeer("qpdf --check '" + file.path() + "'");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const PeerResult shown = runPeer("mutool show '" + file.path() + "' outline");
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    return shown.output;
}

TEST(OutlineFile, PeersReadTheItemsInOrder)
{
    if (!havePeers())
        GTEST_SKIP() << "mutool or qpdf missing";
    Doc doc = outlineDoc({}, "");
    PdfOutlineTreeNoPdfMem tree;
    tree.open(doc->objects, doc->catalog);
    const int root = tree.rootNumber();
    const double x = 0, y = 792;
    const int chapter = tree.addItem(root, u"Chapter \u00e9", 3, &x, &y);
    tree.addItem(chapter, u"Section \u4e2d", 3, nullptr, &y);
    tree.addItem(root, u"Appendix", 3, nullptr, nullptr);
    const std::string listed = mutoolOutline(*doc);
    const size_t c = listed.find("Chapter \xC3\xA9");
    const size_t s = listed.find("Section \xE4\xB8\xAD");
    const size_t a = listed.find("Appendix");
    ASSERT_NE(c, std::string::npos) << listed;
    ASSERT_NE(s, std::string::npos) << listed;
    ASSERT_NE(a, std::string::npos) << listed;
    EXPECT_LT(c, s);
    EXPECT_LT(s, a);
}

TEST(OutlineFile, RepairedLoopWritesASoundFile)
{
    if (!havePeers())
        GTEST_SKIP() << "mutool or qpdf missing";
    Doc doc = outlineDoc({
        {10, "<< /First 11 0 R /Last 12 0 R /Count 2 >>"},
        {11, "<< /Title (One) /Parent 10 0 R /Next 12 0 R /Dest [3 0 R /Fit] >>"},
        {12, "<< /Title (Two) /Parent 10 0 R /Prev 11 0 R /Next 11 0 R /Dest [3 0 R /Fit] >>"},
    });
    PdfOutlineTreeNoPdfMem tree;
    tree.open(doc->objects, doc->catalog);
    tree.addItem(10, u"Three", 3, nullptr, nullptr);
    const std::string listed = mutoolOutline(*doc);
    const size_t one = listed.find("One"), two = listed.find("Two"), three = listed.find("Three");
    ASSERT_NE(three, std::string::npos) << listed;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(listed.find("One", one + 1), std::string::npos) << listed;
}

} // namespace
