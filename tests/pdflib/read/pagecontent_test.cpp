/*
 * Tests the page edits of PdfMem: deleting pages from a nested or hostile page tree, adding an
 * XObject resource under a free /XS<n> key, adding a content stream to every form of /Contents,
 * and importing one document's page as a form XObject laid under or over a range of pages. Each
 * test builds a file with PdfBuild, loads it through loadBuilt and inspects the objects
 * afterwards. Several tests also cut the new object out with unlinkObject, to show that its
 * reference was recorded for its referrer. Where qpdf, pdfinfo or pdftoppm are installed, the
 * written file is checked and rendered by them, and otherwise those tests are skipped.
 */
#include "base/ex.h"
#include "docfixture.h"
#include "pdflib/read/xobjectdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

const char* kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";

// Reads /Count of object n, or returns -100 when the object or its /Count is missing, a value no
// real count takes.
int countOf(PdfMem& doc, int n)
{
    const Tok* v = doc.objects.getValue(n);
    const Tok* c = v ? v->get("/Count") : nullptr;
    return c ? c->intValue : -100;
}

// Lists the page objects in document order; a page the tree lists twice appears twice.
std::vector<int> pageNumbers(PdfMem& doc)
{
    std::vector<int> out;
    for (PageDict* p : doc.pageList)
        out.push_back(p->objectNumber);
    return out;
}

// Pages 5, 9, 6, 7 in a tree three levels deep:
//   2 (root) -> 3, 7;  3 -> 4, 6;  4 -> 5, 9
PdfBuild nestedTree()
{
    PdfBuild b;
    b.obj(1, kCatalog);
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 4 >>");
    b.obj(3, "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 3 >>");
    b.obj(4, "<< /Type /Pages /Parent 3 0 R /Kids [5 0 R 9 0 R] /Count 2 >>");
    for (int n : {5, 6, 7, 9}) {
        // Page 6 hangs from node 3 and page 7 from the root 2; pages 5 and 9 hang from node 4.
        const int parent = n == 6 ? 3 : n == 7 ? 2 : 4;
        b.obj(n, "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 200 200] >>");
    }
    return b;
}

} // namespace

TEST(DeletePage, EveryAncestorCountIsLowered)
{
    PdfBuild b = nestedTree();
    Doc doc = loadBuilt(b);
    // numbered is set by hand so that the test can see the deletion clear it.
    doc->numbered = true;
    ASSERT_EQ(pageNumbers(*doc), (std::vector<int>{5, 9, 6, 7}));

    // Deleting page 5 lowers the /Count of each of its ancestors by one: node 4 from 2 to 1, node
    // 3 from 3 to 2, and the root from 4 to 3.
    doc->deletePage(0);
    EXPECT_EQ(pageNumbers(*doc), (std::vector<int>{9, 6, 7}));
    EXPECT_EQ(doc->objects.get(5), nullptr);
    EXPECT_EQ(refNumbers(doc->objects.getValue(4)->get("/Kids")), (std::vector<int>{9}));
    EXPECT_EQ(countOf(*doc, 4), 1);
    EXPECT_EQ(countOf(*doc, 3), 2);
    EXPECT_EQ(countOf(*doc, 2), 3);
    EXPECT_FALSE(doc->numbered);

    // The last page of a subtree leaves an empty node behind with /Count 0.
    doc->deletePage(0);
    EXPECT_EQ(countOf(*doc, 4), 0);
    EXPECT_EQ(countOf(*doc, 3), 1);
    EXPECT_EQ(countOf(*doc, 2), 2);

    // A page hanging straight from the root.
    doc->deletePage(1);
    EXPECT_EQ(pageNumbers(*doc), (std::vector<int>{6}));
    EXPECT_EQ(countOf(*doc, 3), 1);
    EXPECT_EQ(countOf(*doc, 2), 1);
    EXPECT_EQ(refNumbers(doc->objects.getValue(2)->get("/Kids")), (std::vector<int>{3}));
}

TEST(DeletePage, PeersAgreeWithTheCounts)
{
    if (!havePeer("qpdf") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "qpdf or pdfinfo missing";
    PdfBuild b = nestedTree();
    Doc doc = loadBuilt(b);
    // Index 1 of the list {5, 9, 6, 7} is page 9. qpdf must then report no warnings, and both
    // tools must count 3 pages.
    doc->deletePage(1); // page 9, in the deepest node
    TempFile file;
    writeForPeers(*doc, file);
    const PeerResult check = runPeer("qpdf --check '" + file.path() + "'");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    EXPECT_EQ(runPeer("qpdf --show-npages '" + file.path() + "'").output, "3\n");
    const std::string info = runPeer("pdfinfo '" + file.path() + "'").output;
    // The number follows the "Pages:" label, whose 6 characters are skipped; stoi skips the spaces
    // before the digits.
    const size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(at + 6)), 3) << info;
}

TEST(DeletePage, IndexOutsideTheListFailsAndChangesNothing)
{
    PdfBuild b = nestedTree();
    Doc doc = loadBuilt(b);
    // Indexes count from 0: the message must not read as if index 4 of four pages existed.
    for (int i : {-1, 4, 1000}) {
        try {
            doc->deletePage(i);
            ADD_FAILURE() << i << " was deleted";
        } catch (const Ex& e) {
            EXPECT_NE(e.getMessage().find("invalid page number " + std::to_string(i) +
                                          ": the document's pages are numbered from 0 to 3"),
                      std::string::npos)
                << e.getMessage();
        }
    }
    // After the refused calls the page list and the root's /Count are as built.
    EXPECT_EQ(pageNumbers(*doc), (std::vector<int>{5, 9, 6, 7}));
    EXPECT_EQ(countOf(*doc, 2), 4);
}

// A page-less file is one that readers refuse: the last page cannot go, however often the tree lists
// it, and a refused deletion changes nothing.
TEST(DeletePage, TheLastPageStays)
{
    struct Case {
        const char* what;
        const char* kids;
        int count;
        std::vector<int> pages;
    };
    const Case cases[] = {
        {"one page", "[3 0 R]", 1, {3}},
        {"one page listed twice", "[3 0 R 3 0 R]", 2, {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuild b;
        b.obj(1, kCatalog).obj(2, std::string("<< /Type /Pages /Kids ") + c.kids + " /Count " +
                                      std::to_string(c.count) + " >>");
        b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
        Doc doc = loadBuilt(b);
        doc->numbered = true;
        ASSERT_EQ(pageNumbers(*doc), c.pages);
        for (int i = 0; i < static_cast<int>(c.pages.size()); ++i) {
            try {
                doc->deletePage(i);
                ADD_FAILURE() << "the last page was deleted";
            } catch (const Ex& e) {
                EXPECT_NE(e.getMessage().find("cannot delete the last page"), std::string::npos) << e.getMessage();
            }
        }
        EXPECT_EQ(pageNumbers(*doc), c.pages);
        EXPECT_NE(doc->objects.get(3), nullptr);
        EXPECT_EQ(refNumbers(doc->objects.getValue(2)->get("/Kids")).size(), c.pages.size());
        EXPECT_EQ(countOf(*doc, 2), c.count);
        // A refused deletion leaves the numbered flag set, unlike the successful deletion above.
        EXPECT_TRUE(doc->numbered);
    }
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    Doc empty = loadBuilt(b);
    // With /Kids empty, index 0 is refused with the no-pages message rather than the range
    // message.
    try {
        empty->deletePage(0);
        ADD_FAILURE() << "a page of a page-less document was deleted";
    } catch (const Ex& e) {
        EXPECT_NE(e.getMessage().find("invalid page number 0: the document has no pages"), std::string::npos)
            << e.getMessage();
    }
}

TEST(DeletePage, HostileTreesEnd)
{
    {
        // One page object listed twice: both entries go, and nothing is left pointing at it.
        PdfBuild b;
        // Page 3 is listed twice beside page 4. Deleting index 1 removes both entries of page 3,
        // lowering /Count from 3 to 1.
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R] /Count 3 >>");
        b.obj(3, "<< /Type /Page /Parent 2 0 R >>").obj(4, "<< /Type /Page /Parent 2 0 R >>");
        Doc doc = loadBuilt(b);
        ASSERT_EQ(pageNumbers(*doc), (std::vector<int>{3, 3, 4}));
        doc->deletePage(1);
        EXPECT_EQ(pageNumbers(*doc), (std::vector<int>{4}));
        EXPECT_EQ(countOf(*doc, 2), 1);
        EXPECT_EQ(refNumbers(doc->objects.getValue(2)->get("/Kids")), (std::vector<int>{4}));
    }
    {
        // The /Parent chain above the root loops back to it.
        PdfBuild b;
        // The root's /Parent is 5, and object 5's /Parent is the root, so a walk up from any page
        // loops unless it is stopped.
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Parent 5 0 R >>");
        b.obj(3, "<< /Type /Page /Parent 2 0 R >>").obj(4, "<< /Type /Page /Parent 2 0 R >>");
        b.obj(5, "<< /Type /Pages /Kids [2 0 R] /Count 2 /Parent 2 0 R >>");
        Doc doc = loadBuilt(b);
        doc->deletePage(0);
        EXPECT_EQ(pageNumbers(*doc), (std::vector<int>{4}));
        EXPECT_EQ(countOf(*doc, 2), 1);
    }
}

TEST(AddXObjectResource, NamesTheFirstFreeKeyInTheDictionaryThatHoldsIt)
{
    struct Row {
        const char* what;
        const char* page;   // object 3
        const char* extra;  // object 6, when the resources or the /XObject are indirect
        int owner;          // the object whose dictionary receives the key
        const char* name;
    };
    // Keys already taken push the name up: /XS0 and /XS1 taken give /XS2. When /Resources or
    // /XObject is indirect, the key is written into object 6, not into the page.
    const Row rows[] = {
        {"XS0 and XS1 taken", "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /XS0 4 0 R /XS1 4 0 R >> >> >>",
         nullptr, 3, "/XS2"},
        {"no /Resources", "<< /Type /Page /Parent 2 0 R >>", nullptr, 3, "/XS0"},
        {"indirect /Resources", "<< /Type /Page /Parent 2 0 R /Resources 6 0 R >>", "<< /XObject << /XS0 4 0 R >> >>",
         6, "/XS1"},
        {"indirect /XObject", "<< /Type /Page /Parent 2 0 R /Resources << /XObject 6 0 R >> >>", "<< >>", 6, "/XS0"},
    };
    for (const Row& r : rows) {
        PdfBuild b;
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>").obj(3, r.page);
        b.stream(4, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>", "");
        b.stream(5, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>", "");
        if (r.extra)
            b.obj(6, r.extra);
        Doc doc = loadBuilt(b);
        std::string name;
        // Object 5 is added to the first page; the name buffer receives the chosen key.
        doc->addXObjectResource(5, doc->pageList[0], nullptr, &name);
        EXPECT_EQ(name, r.name) << r.what;
        PdfObject* owner = doc->objects.get(r.owner);
        // With indirect /Resources, object 6 holds an /XObject dictionary; with an indirect
        // /XObject, object 6 is that dictionary itself. The page case is read from inside the page
        // on the next line.
        const Tok* xobjects = owner->value->get("/XObject") ? owner->value->get("/XObject") : owner->value.get();
        if (r.owner == 3)
            xobjects = owner->value->get("/Resources")->get("/XObject");
        ASSERT_NE(xobjects, nullptr) << r.what;
        const Tok* entry = xobjects->get(name);
        ASSERT_NE(entry, nullptr) << r.what;
        EXPECT_EQ(entry->kind, TokRef) << r.what;
        EXPECT_EQ(entry->intValue, 5) << r.what;
        EXPECT_TRUE(owner->modified) << r.what;
        // The page is marked modified even when the key was written into object 6.
        EXPECT_TRUE(doc->pageList[0]->modified) << r.what;
        // The new reference is booked: cutting object 5 out takes the entry with it.
        doc->objects.unlinkObject(doc->objects.get(5));
        EXPECT_EQ(xobjects->get(name), nullptr) << r.what;
    }
}

TEST(AddXObjectResource, PrefixAsTheKeyWithoutANameBuffer)
{
    // A bare document with one form XObject as object 3 and one new object to refer to.
    PdfMem doc;
    PdfObject* form = doc.objects.put(3, std::make_unique<XObjectDict>(3, nullptr, BBox{0, 0, 10, 10}, "", 0));
    PdfObject* image = doc.newObject();
    // With a prefix and no name buffer, the prefix itself is the key, with no number appended.
    doc.addXObjectResource(image->objectNumber, form, "/SigIm1", nullptr);
    doc.addXObjectResource(image->objectNumber, form, "/SigIm1", nullptr); // replaces, not duplicates
    const Tok* xobjects = form->value->get("/Resources")->get("/XObject");
    ASSERT_NE(xobjects, nullptr);
    // After two calls the dictionary holds one entry, so the second call replaced the key rather
    // than adding another.
    EXPECT_EQ(tb::written(xobjects), "<</SigIm1 " + std::to_string(image->objectNumber) + " 0 R >>\n");
}

TEST(AddXObjectResource, BrokenResourcesFail)
{
    // Each case breaks the chain to /XObject: a dangling /Resources, a dangling /XObject, an
    // /XObject array, or a /Resources array.
    const char* pages[] = {
        "<< /Type /Page /Parent 2 0 R /Resources 99 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /XObject 99 0 R >> >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /XObject [1 2] >> >>",
        "<< /Type /Page /Parent 2 0 R /Resources [1 2] >>",
    };
    for (const char* page : pages) {
        PdfBuild b;
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>").obj(3, page);
        Doc doc = loadBuilt(b);
        std::string name;
        EXPECT_THROW(doc->addXObjectResource(1, doc->pageList[0], nullptr, &name), Ex) << page;
    }
}

TEST(AddContentStream, EveryFormOfContents)
{
    struct Row {
        const char* what;
        const char* contents; // the page's /Contents entry, "" for none
        bool over;
        int arrayObject;                 // where the array ends up: 3 (the page) or 6
        std::vector<int> expected;       // 0 stands for the new stream
    };
    // A stream under the page's content goes first and a stream over it goes last. A single
    // reference becomes a direct array in the page, while an indirect array is edited in object 6
    // itself.
    const Row rows[] = {
        {"one stream, under", "/Contents 4 0 R", false, 3, {0, 4}},
        {"one stream, over", "/Contents 4 0 R", true, 3, {4, 0}},
        {"direct array, under", "/Contents [4 0 R 5 0 R]", false, 3, {0, 4, 5}},
        {"direct array, over", "/Contents [4 0 R 5 0 R]", true, 3, {4, 5, 0}},
        {"indirect array, under", "/Contents 6 0 R", false, 6, {0, 4, 5}},
        {"indirect array, over", "/Contents 6 0 R", true, 6, {4, 5, 0}},
        {"no /Contents", "", true, 3, {0}},
        {"null /Contents", "/Contents null", false, 3, {0}},
    };
    for (const Row& r : rows) {
        PdfBuild b;
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, std::string("<< /Type /Page /Parent 2 0 R ") + r.contents + " >>");
        b.stream(4, "<< >>", "0 g").stream(5, "<< >>", "1 g").obj(6, "[4 0 R 5 0 R]");
        Doc doc = loadBuilt(b);
        PageDict* page = doc->pageList[0];
        // The new stream takes the number equal to the object count before the call; the rows' 0
        // is replaced by this number.
        const int fresh = doc->objects.count();
        doc->addContentStream(page, r.over, "added");

        std::vector<int> expected = r.expected;
        std::replace(expected.begin(), expected.end(), 0, fresh);
        const Tok* array = r.arrayObject == 3 ? page->value->get("/Contents") : doc->objects.getValue(6);
        EXPECT_EQ(refNumbers(array), expected) << r.what;
        // The page's cached contents pointer must follow /Contents, which is replaced when a
        // single reference becomes an array.
        EXPECT_EQ(page->contents, page->value->get("/Contents")) << r.what;
        EXPECT_EQ(plainStream(*doc, fresh), "added") << r.what;
        EXPECT_TRUE(doc->objects.get(fresh)->modified) << r.what;
        EXPECT_TRUE(doc->objects.get(r.arrayObject)->modified) << r.what;
        // Booked as a reference of the array's owner.
        doc->objects.unlinkObject(doc->objects.get(fresh));
        std::erase(expected, fresh);
        array = r.arrayObject == 3 ? page->value->get("/Contents") : doc->objects.getValue(6);
        EXPECT_EQ(refNumbers(array), expected) << r.what;
    }
}

TEST(AddContentStream, AContentsArraySharedWithAnotherPageIsNotChanged)
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>");
    b.stream(5, "<< >>", "0 g").obj(6, "[5 0 R]");
    Doc doc = loadBuilt(b);
    const int fresh = doc->objects.count();
    // Object 6 is shared with page 4, so page 3 gets its own direct array [5, new]. Object 6 and
    // page 4 keep their single reference.
    doc->addContentStream(doc->pageList[0], true, "added");
    EXPECT_EQ(refNumbers(doc->pageList[0]->value->get("/Contents")), (std::vector<int>{5, fresh}));
    EXPECT_EQ(written(*doc, 6), "[5 0 R ]");
    EXPECT_EQ(tb::written(doc->pageList[1]->value->get("/Contents")), "6 0 R ");
    // The copy's references are booked for the page.
    doc->objects.unlinkObject(doc->objects.get(5));
    EXPECT_EQ(refNumbers(doc->pageList[0]->value->get("/Contents")), (std::vector<int>{fresh}));
}

TEST(AddContentStream, BrokenContentsFail)
{
    // A dangling reference and a /Contents that is neither a stream nor an array fail with
    // different messages.
    const std::pair<const char*, const char*> rows[] = {
        {"/Contents 99 0 R", "no contents object for page"},
        {"/Contents (text)", "unexpected /Contents object in page"},
        {"/Contents 12", "unexpected /Contents object in page"},
    };
    for (const auto& [contents, message] : rows) {
        PdfBuild b;
        b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, std::string("<< /Type /Page /Parent 2 0 R ") + contents + " >>");
        Doc doc = loadBuilt(b);
        try {
            doc->addContentStream(doc->pageList[0], true, "x");
            ADD_FAILURE() << contents;
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), message) << contents;
        }
    }
}

namespace {

// The stationery: one page whose box starts at (100, 100); its content draws form /Sq, a black
// 40-point square at the box's lower-left corner.
Doc stationery()
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [100 100 300 300] /Resources 6 0 R /Contents 5 0 R >>");
    b.stream(4, "<< /Type /XObject /Subtype /Form /BBox [0 0 400 400] >>", "0 g 100 100 40 40 re f");
    b.stream(5, "<< >>", "/Sq Do");
    // /G0 refers to the absent object 99, so the import has to cope with a dangling reference
    // among the resources.
    b.obj(6, "<< /XObject << /Sq 4 0 R >> /ExtGState << /G0 99 0 R >> >>");
    return loadBuilt(b);
}

// Three 200 x 200 pages. Page content leaves the CTM flipped (a common producer habit) and paints the
// left half grey.
Doc threePages(const char* firstContents = "/Contents 6 0 R")
{
    PdfBuild b;
    b.obj(1, kCatalog).obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    b.obj(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] ") + firstContents + " >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>");
    b.obj(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents [6 0 R] >>");
    // The matrix 1 0 0 -1 0 200 flips y, and the content never restores it. The grey rectangle
    // covers x from 0 to 100 over the full height.
    b.stream(6, "<< >>", "1 0 0 -1 0 200 cm 0.5 g 0 0 100 200 re f");
    return loadBuilt(b);
}

} // namespace

TEST(Stationery, ImportCopiesTheReachableResourcesUnderNewNumbers)
{
    Doc target = threePages();
    Doc source = stationery();
    const int before = target->objects.count();
    // The stationery's only page becomes a new form XObject in the target, and the call returns
    // its number.
    const int n = target->importPageAsXObject(*source);

    PdfObject* form = target->objects.get(n);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->kind, PdfObject::Stream);
    // The page's box starts at (100, 100): the content is moved to the origin.
    EXPECT_EQ(plainStream(*target, n), "q\n1 0 0 1 -100 -100 cm\n/Sq Do\nQ\n");
    // The page's box is 200 x 200 with its origin at (100, 100). After the shift by -100, the
    // form's box starts at 0.
    EXPECT_EQ(tb::written(form->value->get("/BBox")), "[0.000 0.000 200.000 200.000 ]");
    const Tok* resources = form->value->get("/Resources");
    ASSERT_EQ(resources->kind, TokRef);
    // The resources are copied as new objects, numbered from the target's count before the import.
    EXPECT_GE(resources->intValue, before);
    const Tok* copied = target->objects.getValue(resources->intValue);
    ASSERT_NE(copied, nullptr);
    const Tok* sq = copied->get("/XObject")->get("/Sq");
    ASSERT_EQ(sq->kind, TokRef);
    EXPECT_GE(sq->intValue, before);
    // Form /Sq is copied byte for byte, and its reference is renumbered to the copy.
    EXPECT_EQ(plainStream(*target, sq->intValue), "0 g 100 100 40 40 re f");
    // The reference to the missing object has become null.
    EXPECT_EQ(copied->get("/ExtGState")->get("/G0")->kind, TokNull);
    // The copies left the source; the page and its content stream stayed.
    EXPECT_EQ(source->objects.get(4), nullptr);
    EXPECT_EQ(source->objects.get(6), nullptr);
    EXPECT_NE(source->objects.get(5), nullptr);
    // Copies know their referrers: cutting out the form's resources removes the form's reference.
    target->objects.unlinkObject(target->objects.get(resources->intValue));
    // The form's /Resources reference was recorded for the form, so removing that object drops the
    // entry.
    EXPECT_EQ(form->value->get("/Resources"), nullptr);
}

TEST(Stationery, ImportFromADocumentWithoutPagesFails)
{
    Doc target = threePages();
    PdfMem empty;
    // A default-constructed document has no pages. Importing the target into itself throws as
    // well.
    EXPECT_THROW(target->importPageAsXObject(empty), Ex);
    EXPECT_THROW(target->importPageAsXObject(*target), Ex);
}

TEST(Stationery, PagesCoveredAndTheShapeOfTheirContents)
{
    struct Row {
        const char* what;
        int first;
        int last;
        bool over;
        std::vector<bool> covered;
    };
    // last is exclusive, and -1 means to the end: 1 to 2 covers only the second page. A last
    // beyond the page count stops at the last page, and a first past last covers nothing.
    const Row rows[] = {
        {"all pages, under", 0, -1, false, {true, true, true}},
        {"from the second page to the end, over", 1, -1, true, {false, true, true}},
        {"the second page only", 1, 2, true, {false, true, false}},
        {"last beyond the page count", 2, 10, false, {false, false, true}},
        {"an empty range", 2, 1, true, {false, false, false}},
    };
    for (const Row& r : rows) {
        Doc target = threePages();
        Doc source = stationery();
        const int before = target->objects.count();
        target->applyStationery(*source, r.first, r.last, r.over);
        for (int i = 0; i < 3; ++i) {
            PageDict* page = target->pageList[i];
            const Tok* contents = page->value->get("/Contents");
            if (!r.covered[i]) {
                // Pages 3 and 4 share stream 6 through a single reference; page 5 has an array.
                EXPECT_EQ(refNumbers(contents), i == 2 ? std::vector<int>{6} : std::vector<int>{}) << r.what << i;
                EXPECT_EQ(page->value->get("/Resources"), nullptr) << r.what << i;
                continue;
            }
            const std::vector<int> refs = refNumbers(contents);
            const Tok* xobjects = page->value->get("/Resources")->get("/XObject");
            ASSERT_NE(xobjects->get("/XS0"), nullptr) << r.what << i;
            EXPECT_GE(xobjects->get("/XS0")->intValue, before) << r.what << i;
            // The page's content leaves its CTM flipped, so it is wrapped: a leading "q" stream,
            // the original stream 6, then a stream whose Q restores the CTM before drawing the
            // form.
            if (r.over) {
                // The page's content between a "q" stream and the overlay, which restores first.
                ASSERT_EQ(refs.size(), 3u) << r.what << i;
                EXPECT_EQ(plainStream(*target, refs[0]), "q\n") << r.what << i;
                EXPECT_EQ(refs[1], 6) << r.what << i;
                EXPECT_EQ(plainStream(*target, refs[2]), "Q\n /XS0 Do\n") << r.what << i;
            } else {
                // Under the page, the form is drawn first, while the graphics state is still the
                // page's default, so no q or Q is needed.
                ASSERT_EQ(refs.size(), 2u) << r.what << i;
                EXPECT_EQ(plainStream(*target, refs[0]), " /XS0 Do\n") << r.what << i;
                EXPECT_EQ(refs[1], 6) << r.what << i;
            }
        }
    }
}

TEST(Stationery, ATakenNameIsSkipped)
{
    // Page 3 already has an /XS0, so the stationery takes the next free key, /XS1.
    Doc target = threePages("/Contents 6 0 R /Resources << /XObject << /XS0 6 0 R >> >>");
    Doc source = stationery();
    target->applyStationery(*source, 0, 1, false);
    const Tok* contents = target->pageList[0]->value->get("/Contents");
    EXPECT_EQ(plainStream(*target, refNumbers(contents)[0]), " /XS1 Do\n");
}

namespace {

// The grey value of pixel (x, y) (from the top left) of a P5 image; -1 when it cannot be read.
struct Pgm {
    int width = 0;
    int height = 0;
    // The raw grey bytes, one per pixel, row by row from the top.
    std::string pixels;
    int at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return -1;
        // Row-major index, read as unsigned so that values run from 0 to 255: (20, 180) on a
        // 200-wide image is byte 36020.
        return static_cast<unsigned char>(pixels[static_cast<size_t>(y * width + x)]);
    }
};

Pgm readPgm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Pgm image;
    in >> magic >> image.width >> image.height >> maxValue;
    // This skips the single whitespace byte between the header and the binary pixels, which must
    // not be parsed as text.
    in.get();
    image.pixels.assign(std::istreambuf_iterator<char>(in), {});
    // A wrong magic or too few pixel bytes sets the size to 0, so at() then returns -1 for every
    // pixel.
    if (magic != "P5" || image.pixels.size() < static_cast<size_t>(image.width * image.height))
        image.width = image.height = 0;
    return image;
}

} // namespace

// The page's content leaves its CTM flipped upside down and paints its left half grey. Stationery
// drawn over must still land at the bottom left (its own coordinates), black on top of the grey;
// drawn under, the grey covers it.
TEST(Stationery, RendersWhereExpected)
{
    if (!havePeer("pdftoppm") || !havePeer("qpdf"))
        GTEST_SKIP() << "pdftoppm or qpdf missing";
    for (bool over : {true, false}) {
        Doc target = threePages();
        Doc source = stationery();
        // Range 0 to 1 covers only the first page, the one that is rendered.
        target->applyStationery(*source, 0, 1, over);
        TempFile file;
        writeForPeers(*target, file);
        const PeerResult check = runPeer("qpdf --check '" + file.path() + "'");
        EXPECT_EQ(check.exitCode, 0) << check.output;

        TempFile image(".pgm");
        // pdftoppm with -singlefile appends ".pgm" to the prefix, so the prefix is the temporary
        // file's path without its 4-character suffix.
        const std::string prefix = image.path().substr(0, image.path().size() - 4);
        const PeerResult render =
            runPeer("pdftoppm -gray -r 72 -f 1 -l 1 -singlefile '" + file.path() + "' '" + prefix + "'");
        ASSERT_EQ(render.exitCode, 0) << render.output;
        const Pgm pgm = readPgm(image.path());
        ASSERT_EQ(pgm.width, 200);
        ASSERT_EQ(pgm.height, 200);
        // Pixel (20, 20) lies in the left half, painted 0.5 grey, which is about 128 of 255.
        EXPECT_NEAR(pgm.at(20, 20), 128, 10) << "top left stays grey, over " << over;
        EXPECT_EQ(pgm.at(150, 100), 255) << "right half stays white, over " << over;
        // Pixel (20, 180) is 20 points above the bottom edge, inside the 40-point square. The
        // square was shifted by -100 from the form's (100, 100) to the page's origin.
        if (over) {
            EXPECT_EQ(pgm.at(20, 180), 0) << "the mark lands at the bottom left, on top";
        } else {
            EXPECT_NEAR(pgm.at(20, 180), 128, 10) << "the mark lies under the page's grey";
        }
    }
}
