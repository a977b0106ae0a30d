#include "docfixture.h"
#include "support/tables.h"

#include <gtest/gtest.h>


namespace {

// A two-page document with an annotation that points back at its page (a cycle through /P) and an
// outline of two items. Rows change the attributes of page 4 and the title of item 22.
const char* kTitle = "(two)";

Doc twoPages(const std::string& page4Keys = "/Rotate 0 /Label (x)", const std::string& title = kTitle)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 20 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Annots [5 0 R] /Contents 6 0 R >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page4Keys + " >>");
    b.obj(5, "<< /Type /Annot /Subtype /Text /P 3 0 R /Contents (note) /Rect [0 0 10 10] >>");
    b.stream(6, "<< >>", "0 g");
    b.obj(20, "<< /Type /Outlines /First 21 0 R /Last 22 0 R /Count 2 >>");
    b.obj(21, "<< /Title (one) /Parent 20 0 R /Next 22 0 R >>");
    b.obj(22, "<< /Title " + title + " /Parent 20 0 R /Prev 21 0 R >>");
    return loadBuilt(b);
}

} // namespace

TEST(MaybeEqual, WhatCountsAsADifference)
{
    struct Row {
        const char* what;
        const char* page4Keys;
        const char* title;
        bool equal;
    };
    const Row rows[] = {
        {"the same document", "/Rotate 0 /Label (x)", kTitle, true},
        {"a string differs", "/Rotate 0 /Label (a longer label)", kTitle, true},
        {"an integer differs", "/Rotate 90 /Label (x)", kTitle, false},
        {"a name differs", "/Rotate /R /Label (x)", kTitle, false},
        {"a key more", "/Rotate 0 /Label (x) /UserUnit 1", kTitle, false},
        {"an outline title differs", "/Rotate 0 /Label (x)", "(tw0)", false},
        {"an outline title of another length", "/Rotate 0 /Label (x)", "(twos)", false},
    };
    for (const Row& r : rows) {
        Doc a = twoPages();
        Doc b = twoPages(r.page4Keys, r.title);
        EXPECT_EQ(a->isMaybeEqual(*b), r.equal) << r.what;
    }
}

TEST(MaybeEqual, DocumentsAreSpentWithoutLeavingDanglingPointers)
{
    Doc a = twoPages();
    Doc b = twoPages();
    ASSERT_TRUE(a->isMaybeEqual(*b));
    // Every page was compared and taken out; what remains must still be safe to edit.
    EXPECT_EQ(a->pageList.count(), 0);
    EXPECT_EQ(a->objects.get(3), nullptr);
    for (PdfMem* doc : {a.mem.get(), b.mem.get()})
        for (PdfObject* o : doc->objects)
            if (o)
                doc->objects.unlinkObject(o);
}

TEST(MaybeEqual, PageCountAndObjectKindsDiffer)
{
    Doc a = twoPages();
    PdfBuild one;
    one.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    one.obj(3, "<< /Type /Page /Parent 2 0 R >>");
    Doc b = loadBuilt(one);
    EXPECT_FALSE(a->isMaybeEqual(*b));

    // /Contents a stream on one side, a plain array object on the other.
    Doc c = twoPages();
    Doc d = twoPages();
    PdfObject* plain = d->objects.put(6, std::make_unique<PdfObject>(6, std::make_unique<Tok>(TokDict, 6)));
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(c->compareObjects(3, *d, 3));
    // One side missing.
    Doc e = twoPages();
    Doc f = twoPages();
    EXPECT_FALSE(e->compareObjects(3, *f, 99));
    EXPECT_TRUE(e->compareObjects(98, *f, 99));
}

namespace {

// Objects first, first + 1, ... chained through /Next (the last back to the first when `loop`), built
// straight into the table: long chains without the time a parse of them takes.
void addChain(PdfMem& doc, int first, int length, bool loop, const char* title)
{
    for (int i = 0; i < length; ++i) {
        const int n = first + i;
        Tok* item = i + 1 < length || loop ? tb::dict({{"/Next", tb::ref(i + 1 < length ? n + 1 : first)}})
                                           : tb::dict({});
        if (title)
            item->add("/Title", tb::own(tb::str(title)));
        tb::addObject(doc.objects, n, item);
    }
    tb::registerReferrers(doc.objects);
}

} // namespace

// Hostile shapes end: cyclic outlines and object graphs, and chains of 100,000 outline items and of
// 100,000 objects, all compared without recursion.
TEST(MaybeEqual, LongAndCyclicChainsEnd)
{
    {
        PdfMem a;
        PdfMem b;
        addChain(a, 10, 5, true, "(t)");
        addChain(b, 20, 5, true, "(t)");
        EXPECT_TRUE(a.compareOutlines(b, 10, 20));
        EXPECT_TRUE(a.compareObjects(10, b, 20));
    }
    constexpr int kLong = 100'000;
    for (int shorter : {0, 1}) {
        PdfMem a;
        PdfMem b;
        addChain(a, 10, kLong, false, "(t)");
        addChain(b, 10, kLong - shorter, false, "(t)");
        EXPECT_EQ(a.compareOutlines(b, 10, 10), shorter == 0);
        EXPECT_EQ(a.compareObjects(10, b, 10), shorter == 0);
    }
    // Cycles through pages: every page points at its parent, the parent at every page.
    Doc c = twoPages();
    Doc d = twoPages();
    EXPECT_TRUE(c->compareOutlines(*d, 20, 20));
    EXPECT_TRUE(c->compareObjects(2, *d, 2));
}
