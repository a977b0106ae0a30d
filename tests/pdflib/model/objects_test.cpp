/*
 * Tests that PdfObjects edits keep the written value, the modified flag and the reference
 * bookkeeping right. Each object keeps a list of the references Toks in its own value and a
 * ReferrerList of the root values that refer to it. Objects are built with the tb helpers and
 * addObject, and registerReferrers fills the lists. After each edit, the test checks the output of
 * written(), the object numbers from referrersOf and the invariants in expectListsSound. It also
 * tests the index bounds of XrefTable and how ReferrerList stores one referrer in place versus
 * several.
 */
#include "base/ex.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/model/xreftable.h"
#include "support/tables.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace tb;

namespace {

// A depth-first search by pointer identity through count() and item(); null children are skipped,
// and the recursion goes as deep as the nesting.
bool inTree(const Tok* tree, const Tok* t)
{
    if (tree == t)
        return true;
    for (int i = 0; i < tree->count(); ++i)
        if (tree->item(i) && inTree(tree->item(i), t))
            return true;
    return false;
}

// Every list entry points at something alive: references into the object's own value, referrers at
// the root value of an object of the table.
void expectListsSound(const PdfObjects& table)
{
    // Gathers the root value of every present object first, since every referencedBy entry must be
    // one of them.
    std::set<const Tok*> roots;
    for (const PdfObject* o : table)
        if (o)
            roots.insert(o->value.get());
    for (const PdfObject* o : table) {
        if (!o)
            continue;
        // references is a pointer and may be null, in which case there is nothing to check.
        if (o->references) {
            for (const Tok* r : *o->references)
                EXPECT_TRUE(inTree(o->value.get(), r)) << "object " << o->objectNumber;
        }
        for (const Tok* r : o->referencedBy)
            EXPECT_TRUE(roots.count(r)) << "object " << o->objectNumber;
    }
}

// Returns each referrer's intValue, which the tests compare with object numbers; a missing object
// yields an empty list.
std::vector<int> referrersOf(const PdfObjects& table, int n)
{
    std::vector<int> out;
    if (const PdfObject* o = table.get(n); o)
        for (const Tok* r : o->referencedBy)
            out.push_back(r->intValue);
    return out;
}

} // namespace

TEST(PdfObjects, SetValueReplacesTheKeyAndWritesItFirst)
{
    PdfObjects table;
    PdfObject* page = addObject(table, 3, dict({{"/Type", name("/Page")}, {"/Rotate", num(0)}}));
    // The replaced key is written first and the object is marked modified.
    table.setValue(page, page->value.get(), "/Rotate", Tok::newInteger(90));
    EXPECT_TRUE(page->modified);
    EXPECT_EQ(written(page->value.get()), "<<\n/Rotate 90 \n/Type /Page \n>>\n");

    addObject(table, 4, dict({}));
    // Adding a reference also registers object 3 as a referrer of object 4.
    table.setRef(page, page->value.get(), "/Parent", 4);
    EXPECT_EQ(referrersOf(table, 4), std::vector<int>{3});
    EXPECT_THROW(table.setValue(nullptr, nullptr, "/A", Tok::newInteger(1)), Ex);
    EXPECT_THROW(table.setKey(99, "/A", Tok::newInteger(1)), Ex);
    // Throws when the container passed is the /Rotate integer rather than the object's dictionary.
    EXPECT_THROW(table.setValue(page, page->value->get("/Rotate"), "/A", Tok::newInteger(1)), Ex);
}

TEST(PdfObjects, AppendRefToArray)
{
    PdfObjects table;
    addObject(table, 1, dict({{"/Kids", ref(2)}}));                   // a reference to an array object
    addObject(table, 2, array({ref(5)}));
    addObject(table, 3, dict({{"/Annots", ref(5)}}));                 // a single reference
    addObject(table, 4, dict({{"/Count", num(1)}}));                  // key missing; not an array
    addObject(table, 5, dict({}));
    addObject(table, 6, dict({}));
    registerReferrers(table);

    // /Kids is a reference to an array object, so object 2 gets the new entry and is marked
    // modified, while object 1 stays unchanged.
    table.appendRefToArray(1, "/Kids", 6);
    EXPECT_EQ(written(table.getValue(1)), "<</Kids 2 0 R >>\n");
    EXPECT_EQ(written(table.getValue(2)), "[5 0 R 6 0 R ]");
    EXPECT_FALSE(table.get(1)->modified);
    EXPECT_TRUE(table.get(2)->modified);

    // A key that holds a single reference becomes an array of the old and the new reference.
    table.appendRefToArray(3, "/Annots", 6);
    EXPECT_EQ(written(table.getValue(3)), "<</Annots [5 0 R 6 0 R ]>>\n");

    // A missing key gets a new array, written first; a key holding a non-array such as /Count
    // throws.
    table.appendRefToArray(4, "/Kids", 5);
    EXPECT_EQ(written(table.getValue(4)), "<<\n/Kids [5 0 R ]\n/Count 1 \n>>\n");
    EXPECT_THROW(table.appendRefToArray(4, "/Count", 5), Ex);
    EXPECT_THROW(table.appendRefToArray(77, "/Kids", 5), Ex);

    std::vector<int> six = referrersOf(table, 6);
    // Compared as sets, since only which objects refer to 6 is checked, not their order: 2 and 3,
    // the two that gained a reference to it.
    EXPECT_EQ(std::set<int>(six.begin(), six.end()), (std::set<int>{2, 3}));
    expectListsSound(table);
}

TEST(PdfObjects, CountsAndPageMode)
{
    PdfObjects table;
    addObject(table, 1, dict({}));
    addObject(table, 2, dict({}));
    addObject(table, 3, dict({{"/Count", name("/x")}, {"/PageMode", name("/UseNone")}}));
    // With no /Count present, one decrement writes 0 and two increments write 2.
    table.decrementCount(1);
    table.incrementCount(2);
    table.incrementCount(2);
    EXPECT_EQ(written(table.getValue(1)), "<</Count 0 >>\n");
    EXPECT_EQ(written(table.getValue(2)), "<</Count 2 >>\n");
    // Throws on a /Count that is a name, and on a missing object.
    EXPECT_THROW(table.incrementCount(3), Ex);
    EXPECT_THROW(table.incrementCount(9), Ex);
    // The existing /PageMode is replaced and moves to the front; object 1, which had none, gains
    // one.
    table.setPageModeUseAttachments(3);
    table.setPageModeUseAttachments(1);
    EXPECT_EQ(written(table.getValue(3)), "<<\n/PageMode /UseAttachments \n/Count /x \n>>\n");
    EXPECT_EQ(written(table.getValue(1)), "<<\n/PageMode /UseAttachments \n/Count 0 \n>>\n");
    // The name comes back as text with its slash; a missing key gives an empty string and a
    // missing object throws.
    EXPECT_EQ(table.getTextString(3, "/PageMode"), u"/UseAttachments");
    EXPECT_EQ(table.getTextString(3, "/Missing"), u"");
    EXPECT_THROW(table.getTextString(8, "/PageMode"), Ex);
    // A /PageMode that is a reference leaves the reference lists with its value.
    addObject(table, 6, dict({}));
    addObject(table, 4, dict({{"/PageMode", ref(6)}}));
    table.registerAllReferrers();
    table.setPageModeUseAttachments(4);
    EXPECT_TRUE(referrersOf(table, 6).empty());
    expectListsSound(table);
    table.updateReferrers(4);
    // /Btn is not a signature field type; /Sig is.
    EXPECT_TRUE(notSigFieldType(u"/Btn"));
    EXPECT_FALSE(notSigFieldType(u"/Sig"));
}

TEST(PdfObjects, UnlinkPageTakesOnlyItsKidsEntry)
{
    PdfObjects table;
    addObject(table, 1, dict({{"/Type", name("/Pages")}, {"/Kids", array({ref(2), ref(3)})}, {"/Count", num(2)}}));
    // Page 2 also refers to an annotation that does not exist: that must not block its removal.
    addObject(table, 2, dict({{"/Type", name("/Page")}, {"/Parent", ref(1)}, {"/Contents", ref(4)}, {"/Annots", ref(40)}}));
    addObject(table, 3, dict({{"/Type", name("/Page")}, {"/Parent", ref(1)}, {"/Contents", ref(4)}}));
    addObject(table, 4, dict({}));
    registerReferrers(table);
    // Cleared so the check below shows that unlinking set it.
    table.get(1)->modified = false;

    // Removes object 2 from the table and from its parent's /Kids, leaves /Count as it was, and
    // drops its entry from object 4's referrers; the dangling /Annots does not get in the way.
    table.unlinkObject(table.get(2));
    EXPECT_EQ(table.get(2), nullptr);
    EXPECT_EQ(written(table.getValue(1)), "<<\n/Type /Pages \n/Kids [3 0 R ]\n/Count 2 \n>>\n");
    EXPECT_TRUE(table.get(1)->modified);
    EXPECT_EQ(referrersOf(table, 4), std::vector<int>{3});
    expectListsSound(table);
}

TEST(PdfObjects, ReferencesStayRightThroughEdits)
{
    PdfObjects table;
    // Object 1 refers to object 3 twice, and its first reference is to an object that is missing.
    addObject(table, 1, dict({{"/Missing", ref(50)}, {"/A", ref(3)}, {"/B", ref(3)}}));
    addObject(table, 3, dict({}));
    registerReferrers(table);
    // Two references from one object yield a single referrer entry.
    EXPECT_EQ(referrersOf(table, 3), std::vector<int>{1});

    // Removing one of two references keeps object 1 a referrer of object 3.
    table.removeKeyOf(1, "/A");
    EXPECT_EQ(referrersOf(table, 3), std::vector<int>{1});
    table.removeKeyOf(1, "/B");
    EXPECT_TRUE(referrersOf(table, 3).empty());
    expectListsSound(table);

    // Replacing an object keeps its referrers and makes its targets forget the old value.
    addObject(table, 4, dict({{"/X", ref(5)}}));
    addObject(table, 5, dict({{"/Back", ref(4)}}));
    registerReferrers(table);
    // Putting object 4 again replaces its value; updateReferrers then makes object 5 forget the
    // old value, while object 5 stays a referrer of object 4.
    addObject(table, 4, dict({{"/Y", num(1)}}));
    table.updateReferrers(4);
    EXPECT_TRUE(referrersOf(table, 5).empty());
    EXPECT_EQ(referrersOf(table, 4), std::vector<int>{5});
    expectListsSound(table);

    // A rebuild from scratch must give the same lists as the incremental edits.
    table.rebuildReferences();
    EXPECT_EQ(referrersOf(table, 4), std::vector<int>{5});
    expectListsSound(table);

    // The object number 8'388'608 is refused, and so is 0.
    EXPECT_THROW(table.put(8'388'608, std::make_unique<PdfObject>(0, Tok::newInteger(1))), Ex);
    EXPECT_THROW(table.put(0, std::make_unique<PdfObject>(0, Tok::newInteger(1))), Ex);
}

TEST(PdfObjects, NewObjectAndHoles)
{
    PdfObjects table;
    // Numbers are handed out from 1 upward.
    EXPECT_EQ(table.newObject()->objectNumber, 1);
    EXPECT_EQ(table.newObject()->objectNumber, 2);
    addObject(table, 5, dict({{"/Type", name("/Page")}}));
    // Slots 3 and 4 get placeholders that are written as "0 " and marked modified; the count of 6
    // includes slot 0.
    table.fillHoles();
    ASSERT_EQ(table.count(), 6);
    EXPECT_EQ(written(table.getValue(3)), "0 ");
    EXPECT_TRUE(table.get(4)->modified);
    EXPECT_EQ(table.getValue(5)->item(0)->objectNumber, 5);
}

TEST(PdfObjects, CatalogRefs)
{
    auto catalog = own(dict({{"/Type", name("/Catalog")}, {"/Pages", ref(2)}, {"/Outlines", ref(7)}}));
    const CatalogRefs refs = CatalogRefs::fromCatalog(1, catalog.get());
    EXPECT_EQ(refs.pages, 2);
    EXPECT_EQ(refs.outlines, 7);
    auto broken = own(dict({{"/Pages", num(2)}}));
    // A /Pages that is not a reference throws.
    EXPECT_THROW(CatalogRefs::fromCatalog(1, broken.get()), Ex);
}

TEST(XrefTable, EntriesGrowAndIndexesAreCapped)
{
    XrefTable xref;
    // Setting index 3 grows the table to four entries; the ones in between stay at type 0.
    xref.setEntry(3, 'n', 1234);
    ASSERT_EQ(xref.count(), 4);
    EXPECT_EQ(xref.get(1).type, 0); // unset until a section supplies it
    xref.setEntry(1, 'c', 9);
    EXPECT_TRUE(xref.setOffset(3, 99));
    EXPECT_EQ(xref.get(3).value, 99);
    // setOffset returns false for a 'c' entry, an index past the count and a negative index, and
    // leaves the stored value alone.
    EXPECT_FALSE(xref.setOffset(1, 5)); // only in-use entries have offsets
    EXPECT_FALSE(xref.setOffset(4, 5));
    EXPECT_FALSE(xref.setOffset(-1, 5));
    EXPECT_EQ(xref.get(1).value, 9);

    // The highest accepted index is 8'388'607, giving a count of 8'388'608; any index from
    // 8'388'608 up, or below 0, throws.
    xref.setEntry(8'388'607, 'f', 0);
    EXPECT_EQ(xref.count(), 8'388'608);
    EXPECT_THROW(xref.setEntry(8'388'608, 'n', 0), Ex);
    EXPECT_THROW(xref.setEntry(2'000'000'000, 'n', 0), Ex);
    EXPECT_THROW(xref.setEntry(-1, 'n', 0), Ex);
}

// An object's referrer list holds one referrer in place and moves to a list of its own for more; it
// reads the same either way, and null entries and removals keep their places.
TEST(ReferrerList, OneInPlaceMoreInAListTheSameEitherWay)
{
    Tok a(TokDict), b(TokDict), c(TokDict);
    ReferrerList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.top(), nullptr);
    // Removing from an empty list returns false.
    EXPECT_FALSE(list.removeAt(0));
    list.push(&a);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list[0], &a);
    EXPECT_TRUE(list.contains(&a));
    EXPECT_FALSE(list.removeExact(&b));
    list.push(&b);
    // A null entry keeps its place among the others.
    list.push(nullptr);
    list.push(&c);
    EXPECT_EQ(std::vector<Tok*>(list.begin(), list.end()), (std::vector<Tok*>{&a, &b, nullptr, &c}));
    EXPECT_EQ(list.top(), &c);
    // removeExact(nullptr) removes the null entry; removeAt(0) then drops &a, leaving &b and &c.
    EXPECT_TRUE(list.removeExact(nullptr));
    EXPECT_TRUE(list.removeAt(0));
    EXPECT_EQ(std::vector<Tok*>(list.begin(), list.end()), (std::vector<Tok*>{&b, &c}));

    ReferrerList moved(std::move(list));
    // The moved-from list is left empty and can be used again.
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(moved.count(), 2);
    list.push(&c);
    // Move assignment replaces the entry pushed just before.
    list = std::move(moved);
    EXPECT_EQ(list.count(), 2);
    list.truncate(1);
    EXPECT_EQ(std::vector<Tok*>(list.begin(), list.end()), (std::vector<Tok*>{&b}));

    // The root value of a referrer that goes takes its entry out, found within a tree that holds it.
    ReferrerList single;
    single.push(&a);
    Tok ref(TokRef);
    ref.intValue = 7;
    // A Tok that is not a itself and not found in a's tree leaves the entry; passing a itself
    // removes it.
    single.removeReferences(&ref);
    EXPECT_EQ(single.count(), 1);
    single.removeReferences(&a);
    EXPECT_TRUE(single.empty());
    single.push(&a);
    single.truncate(0);
    EXPECT_TRUE(single.empty());
}
