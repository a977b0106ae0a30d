/*
 * Tests the look-ups of PdfMem: whether a document is signed, how named destinations are resolved
 * through /Dests and the /Dests name tree, how /Info and /Metadata are found, and how decoded
 * streams are cached and shared. Most tests build a small file with withCatalog (catalog 1, page
 * tree root 2, page 3), add the objects the case needs from 4 upward, load it with loadBuilt, and
 * then compare the result or the thrown message. Table rows each build a fresh document, so edits
 * made by one case never reach the next.
 */
#include "base/diag.h"
#include "base/ex.h"
#include "support/exmessage.h"
#include "docfixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The page tree root, object 2, lists only page 3, so /Count is 1; kPage names object 2 as its
// /Parent to match.
const char* kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const char* kPage = "<< /Type /Page /Parent 2 0 R >>";

// The keys are pasted inside the catalog dictionary: "/AcroForm 4 0 R" gives "<< /Type /Catalog
// /Pages 2 0 R /AcroForm 4 0 R >>". Passing "" leaves the catalog with neither /Dests nor /Names.
PdfBuild withCatalog(const std::string& catalogKeys)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R " + catalogKeys + " >>").obj(2, kPages).obj(3, kPage);
    return b;
}

} // namespace

TEST(IsSigned, SignatureFieldWithAByteRange)
{
    struct Row {
        const char* what;
        const char* field;     // object 5
        const char* signature; // object 6
        bool isSigned;
    };
    // Object 7 is the array that the third row's /ByteRange reaches by reference. An all-zero
    // range, a /Tx field, a field without /V and a /V naming the absent object 9 each count as
    // unsigned.
    const Row rows[] = {
        {"a byte range", "<< /FT /Sig /V 6 0 R >>", "<< /ByteRange [0 100 200 300] >>", true},
        {"an empty byte range", "<< /FT /Sig /V 6 0 R >>", "<< /ByteRange [0 0 0 0] >>", false},
        {"byte range through a reference", "<< /FT /Sig /V 6 0 R >>", "<< /ByteRange 7 0 R >>", true},
        {"not a signature field", "<< /FT /Tx /V 6 0 R >>", "<< /ByteRange [0 100 200 300] >>", false},
        {"no value", "<< /FT /Sig >>", "<< /ByteRange [0 100 200 300] >>", false},
        {"value missing", "<< /FT /Sig /V 9 0 R >>", "<< /ByteRange [0 100 200 300] >>", false},
    };
    for (const Row& r : rows) {
        PdfBuild b = withCatalog("/AcroForm 4 0 R");
        // Objects 5 to 7 are built for every row, so only the row's own text changes between
        // cases.
        b.obj(4, "<< /Fields [5 0 R] >>").obj(5, r.field).obj(6, r.signature).obj(7, "[0 10 20 30]");
        Doc doc = loadBuilt(b);
        EXPECT_EQ(doc->isSigned(), r.isSigned) << r.what;
    }
}

// Wherever a signed field sits, a full save would break its signature: a form written inside the
// catalog, a field below /Kids, a widget that only the page lists.
TEST(IsSigned, FoundWhereverTheSignedFieldSits)
{
    struct Row {
        const char* what;
        const char* catalogKeys;
        const char* page; // object 3
        const char* form; // object 4
        bool isSigned;
    };
    // Object 8 is a parent field whose only kid is the signed field 5. Object 9's kid 10 is /Sig
    // but has no /V, which makes the last row unsigned. In the widget row /Fields is empty, so
    // only the page's /Annots leads to field 5.
    const Row rows[] = {
        {"form inside the catalog", "/AcroForm << /Fields [5 0 R] >>", kPage, "<< >>", true},
        {"field below /Kids", "/AcroForm 4 0 R", kPage, "<< /Fields [8 0 R] >>", true},
        {"widget only on the page", "/AcroForm 4 0 R", "<< /Type /Page /Parent 2 0 R /Annots [5 0 R] >>",
         "<< /Fields [] >>", true},
        {"unsigned field below /Kids", "/AcroForm 4 0 R", kPage, "<< /Fields [9 0 R] >>", false},
    };
    for (const Row& r : rows) {
        PdfBuild b;
        // All objects are built for every row; the ones a row's catalog never reaches play no part
        // in its result.
        b.obj(1, std::string("<< /Type /Catalog /Pages 2 0 R ") + r.catalogKeys + " >>").obj(2, kPages).obj(3, r.page);
        b.obj(4, r.form).obj(5, "<< /FT /Sig /V 6 0 R >>").obj(6, "<< /ByteRange [0 100 200 300] >>");
        b.obj(8, "<< /T (parent) /Kids [5 0 R] >>").obj(9, "<< /T (other) /Kids [10 0 R] >>");
        b.obj(10, "<< /FT /Sig >>");
        Doc doc = loadBuilt(b);
        EXPECT_EQ(doc->isSigned(), r.isSigned) << r.what;
    }
}

TEST(NamedDestinations, ResolvedThroughTheDestsDictionaryAndTheNameTree)
{
    PdfBuild b;
    // Outline item 21 names /Intro, which /Dests (object 4) maps to object 10. Item 22 names the
    // string (chap2), which the name tree under /Names (5 to 6 to 8) maps to object 12. Link 23
    // already holds an explicit array.
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Dests 4 0 R /Names 5 0 R /Outlines 20 0 R >>");
    // Page 9 is there so that page 3 can be deleted below: the last page of a document stays.
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>").obj(3, kPage).obj(9, kPage);
    b.obj(4, "<< /Intro 10 0 R >>");
    b.obj(5, "<< /Dests 6 0 R >>");
    // A tree two levels deep; /Limits are wrong on purpose and must not prune the search.
    b.obj(6, "<< /Kids [7 0 R 8 0 R] >>");
    b.obj(7, "<< /Limits [(a) (b)] /Names [(a) 11 0 R (b) 11 0 R] >>");
    b.obj(8, "<< /Limits [(a) (b)] /Names [(chap2) 12 0 R] >>");
    b.obj(10, "<< /D [3 0 R /Fit] >>");
    b.obj(11, "<< /D [3 0 R /XYZ 0 0 0] >>");
    b.obj(12, "<< /D [3 0 R /FitH 500] >>");
    b.obj(20, "<< /Type /Outlines /First 21 0 R /Last 22 0 R /Count 2 >>");
    b.obj(21, "<< /Title (one) /Parent 20 0 R /Next 22 0 R /Dest /Intro >>");
    b.obj(22, "<< /Title (two) /Parent 20 0 R /Prev 21 0 R /Dest (chap2) >>");
    b.obj(23, "<< /Type /Annot /Subtype /Link /Dest [3 0 R /Fit] >>");
    Doc doc = loadBuilt(b);

    // Each named /Dest is replaced by its target's /D array, and the object that holds it is
    // marked modified.
    doc->lookupNamedDest();
    EXPECT_EQ(tb::written(doc->objects.getValue(21)->get("/Dest")), "[3 0 R /Fit ]");
    EXPECT_EQ(tb::written(doc->objects.getValue(22)->get("/Dest")), "[3 0 R /FitH 500 ]");
    EXPECT_TRUE(doc->objects.get(21)->modified);
    // Link 23's /Dest is already an array, so nothing is written and its object stays unmodified.
    EXPECT_FALSE(doc->objects.get(23)->modified);
    // The copied destinations hold booked references: deleting the page takes them out.
    doc->deletePage(0);
    // Page 3 is gone, so the reference to it is cut out of item 21's copied array, and only the
    // fit mode is left.
    EXPECT_EQ(tb::written(doc->objects.getValue(21)->get("/Dest")), "[/Fit ]");
}

TEST(NamedDestinations, Failures)
{
    struct Row {
        const char* what;
        const char* catalogKeys;
        const char* dest;
        const char* message;
    };
    // Each row pairs a way for a look-up to fail with the exact message it throws. A name missing
    // from /Dests fails differently from a string missing from the tree, and a hex string does not
    // match a literal key.
    const Row rows[] = {
        {"name not in /Dests", "/Dests << /Other 10 0 R >>", "/Intro", "expecting ob ref for name"},
        {"string not in the tree", "/Names << /Dests << /Names [(a) 10 0 R] >> >>", "(b)",
         "invalid name found in /Dest, with no corresponding entry in Name tree"},
        {"hex string is not the literal string", "/Names << /Dests << /Names [(a) 10 0 R] >> >>", "<61>",
         "invalid name found in /Dest, with no corresponding entry in Name tree"},
        {"kid is not a reference", "/Names << /Dests << /Kids [<< /Names [(a) 10 0 R] >>] >> >>", "(a)",
         "invalid type in name tree"},
        {"target missing", "/Dests << /Intro 99 0 R >>", "/Intro", "invalid object num"},
        {"target without /D", "/Dests << /Intro 11 0 R >>", "/Intro", "no /D "},
    };
    for (const Row& r : rows) {
        PdfBuild b = withCatalog(r.catalogKeys);
        // Object 10 is a valid target, and object 11 is a dictionary without /D. Object 12 is the
        // link whose /Dest is the row's name, so each failure comes from resolving that one link.
        b.obj(10, "<< /D [3 0 R /Fit] >>").obj(11, "<< /S /GoTo >>");
        b.obj(12, std::string("<< /Type /Annot /Subtype /Link /Dest ") + r.dest + " >>");
        Doc doc = loadBuilt(b);
        EXPECT_EQ(messageOf([&] { doc->lookupNamedDest(); }), r.message) << r.what;
    }
    // Destinations given directly (an array, or a dictionary with /D) are as good as referenced ones.
    for (const char* keys : {"/Dests << /Intro [3 0 R /Fit] >>", "/Dests << /Intro << /D [3 0 R /Fit] >> >>",
                             "/Names << /Dests << /Names [(a) [3 0 R /Fit]] >> >>"}) {
        PdfBuild direct = withCatalog(keys);
        // The name-tree case is looked up by the string (a); the two /Dests cases are looked up by
        // the name /Intro.
        direct.obj(12, std::string("<< /Type /Annot /Subtype /Link /Dest ") +
                           (std::string(keys).find("(a)") != std::string::npos ? "(a)" : "/Intro") + " >>");
        Doc d = loadBuilt(direct);
        ASSERT_NO_THROW(d->lookupNamedDest()) << keys;
        EXPECT_EQ(tb::written(d->objects.getValue(12)->get("/Dest")), "[3 0 R /Fit ]") << keys;
    }

    // Neither look-up exists: nothing is done, even for a /Dest that names nothing.
    PdfBuild b = withCatalog("");
    // The catalog has neither /Dests nor /Names, so /Nowhere is never looked up and object 12
    // stays unmodified.
    b.obj(12, "<< /Type /Annot /Subtype /Link /Dest /Nowhere >>");
    Doc doc = loadBuilt(b);
    EXPECT_NO_THROW(doc->lookupNamedDest());
    EXPECT_FALSE(doc->objects.get(12)->modified);
}

// Links held directly in a page's /Annots and GoTo actions (direct or objects of their own) are
// resolved too. Strict, a name that leads nowhere throws; dropping, it goes: the /Dest, or the /A.
TEST(NamedDestinations, NestedLinksAndGoToActionsResolvedOrDropped)
{
    // A fresh document is built for each run, because lookupNamedDest edits the document it works
    // on. The annotations, by index: 0 is a direct /Dest, 1 a direct GoTo action, 2 a GoTo action
    // held in object 5, 3 an unknown name, and 4 a string whose tree kid is not a reference.
    auto build = [] {
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Dests << /Intro [3 0 R /Fit] >> "
                 "/Names << /Dests << /Kids [<< /Names [(a) [3 0 R /Fit]] >>] >> >> >>");
        b.obj(2, kPages);
        b.obj(3, "<< /Type /Page /Parent 2 0 R /Annots [<< /Subtype /Link /Dest /Intro >> "
                 "<< /Subtype /Link /A << /S /GoTo /D /Intro >> >> << /Subtype /Link /A 5 0 R >> "
                 "<< /Subtype /Link /Dest /Missing >> << /Subtype /Link /A << /S /GoTo /D (a) >> >>] >>");
        b.obj(5, "<< /S /GoTo /D /Intro >>");
        return loadBuilt(b);
    };
    Doc strict = build();
    // In strict mode the unresolvable names make the call throw; any message passes here, since
    // messageOf yields "<no error>" only when nothing was thrown.
    EXPECT_NE(messageOf([&] { strict->lookupNamedDest(); }), "<no error>");

    Doc doc = build();
    // Passing true drops what cannot be resolved instead of throwing.
    ASSERT_NO_THROW(doc->lookupNamedDest(true));
    const Tok* annots = doc->objects.getValue(3)->get("/Annots");
    // Dropping removes only the /Dest or /A key; every annotation stays in the array.
    ASSERT_EQ(annots->count(), 5);
    EXPECT_EQ(tb::written(annots->item(0)->get("/Dest")), "[3 0 R /Fit ]");
    EXPECT_EQ(tb::written(annots->item(1)->get("/A")->get("/D")), "[3 0 R /Fit ]");
    EXPECT_EQ(tb::written(doc->objects.getValue(5)->get("/D")), "[3 0 R /Fit ]");
    EXPECT_EQ(annots->item(3)->get("/Dest"), nullptr);
    // The tree's kid is not a reference: the name leads nowhere, and its action goes.
    EXPECT_EQ(annots->item(4)->get("/A"), nullptr);
}

TEST(NamedDestinations, NameTreeCyclesEnd)
{
    PdfBuild b = withCatalog("/Names << /Dests 6 0 R >>");
    // The tree loops: 6 lists itself and 7, 7 lists 6 and itself before reaching 8, and 8 points
    // back to 6. The walk has to end, both when the key is found and when it is not.
    b.obj(6, "<< /Kids [7 0 R 6 0 R] >>");
    b.obj(7, "<< /Kids [6 0 R 7 0 R 8 0 R] >>");
    b.obj(8, "<< /Names [(found) 10 0 R] /Kids [6 0 R] >>");
    b.obj(10, "<< /D [3 0 R /Fit] >>");
    Doc doc = loadBuilt(b);
    const Tok* tree = doc->objects.getValue(6);
    auto found = tb::own(tb::str("(found)"));
    auto absent = tb::own(tb::str("(absent)"));
    // The walk returns the object number that the matching key refers to (10 here), and 0 when no
    // key matches.
    EXPECT_EQ(doc->walkNameTree(found.get(), tree), 10);
    EXPECT_EQ(doc->walkNameTree(absent.get(), tree), 0);
}

TEST(InfoAndMetadata, DanglingReferencesCountAsAbsent)
{
    struct Row {
        const char* what;
        const char* trailer;
        bool present;
    };
    const Row rows[] = {
        {"a dictionary", "/Info 5 0 R", true},
        {"no /Info", "", false},
        {"a missing object", "/Info 99 0 R", false},
        {"not a dictionary", "/Info 6 0 R", false},
    };
    for (const Row& r : rows) {
        PdfBuild b = withCatalog("");
        // Object 6 is the integer 42, so an /Info reference to it does not count as a dictionary.
        b.obj(5, "<< /Title (x) >>").obj(6, "42");
        Doc doc = loadBuilt(b, r.trailer);
        const Tok* found = doc->getInfoDict(false);
        EXPECT_EQ(found != nullptr, r.present) << r.what;
        // Asked to create, getInfoDict returns a dictionary in every row. That dictionary becomes
        // the value of the object numbered doc->info, and when /Info was already sound the
        // existing one is reused.
        Tok* made = doc->getInfoDict(true);
        ASSERT_NE(made, nullptr) << r.what;
        EXPECT_EQ(made->kind, TokDict) << r.what;
        EXPECT_EQ(doc->objects.getValue(doc->info), made) << r.what;
        if (r.present) {
            EXPECT_EQ(made, found) << r.what;
        }
        // Once created, the dictionary is found again without the create flag.
        EXPECT_EQ(doc->getInfoDict(false), made) << r.what;
    }

    const std::pair<const char*, bool> metadata[] = {
        {"/Metadata 5 0 R", true}, {"", false}, {"/Metadata 99 0 R", false}, {"/Metadata << >>", false}};
    for (const auto& [keys, present] : metadata) {
        PdfBuild b = withCatalog(keys);
        b.stream(5, "<< /Type /Metadata /Subtype /XML >>", "<x/>");
        Doc doc = loadBuilt(b);
        PdfObject* found = doc->getMetadataStream();
        EXPECT_EQ(found != nullptr, present) << keys;
        if (found) {
            EXPECT_EQ(found->objectNumber, 5);
        }
    }
}

TEST(DecodedStreams, SharedUntilTheLastRelease)
{
    PdfBuild b = withCatalog("");
    b.stream(5, "<< /Filter /ASCIIHexDecode >>", "616263>");
    b.stream(6, "<< >>", "plain");
    Doc doc = loadBuilt(b);

    // decodedSoFar is cumulative for the document, so the test compares differences from this
    // starting value.
    const long long decodedBefore = doc->decodedSoFar();
    MemBuffer* first = doc->getDecodedStream(5);
    // A second request for the same stream returns the same buffer and adds a holder; it does not
    // decode again.
    MemBuffer* second = doc->getDecodedStream(5);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->view(), "abc");
    // The document's decode budget pays for the decode, not for the second holder.
    EXPECT_EQ(doc->decodedSoFar() - decodedBefore, 3);
    // After one release a holder remains, so the cached buffer survives the edit to the stream's
    // bytes below.
    doc->releaseDecodedStream(5);
    // Still cached: a change of the stream does not show until the last holder lets go.
    auto& stream = static_cast<StreamDict&>(*doc->objects.get(5));
    stream.bytes.reset();
    stream.bytes.write("78797A>");
    // This request is served from the cache and adds a holder, so two releases follow before the
    // buffer is freed.
    EXPECT_EQ(doc->getDecodedStream(5)->view(), "abc");
    doc->releaseDecodedStream(5);
    doc->releaseDecodedStream(5);
    // With no holders left, the request decodes the new bytes; the budget grows by another 3, to 6
    // in total.
    EXPECT_EQ(doc->getDecodedStream(5)->view(), "xyz");
    EXPECT_EQ(doc->decodedSoFar() - decodedBefore, 6);
    doc->releaseDecodedStream(5);
    doc->releaseDecodedStream(5); // one release too many does nothing

    // An unfiltered stream is cached as a copy: the holder keeps its bytes when the stream changes.
    MemBuffer* plain = doc->getDecodedStream(6);
    auto& unfiltered = static_cast<StreamDict&>(*doc->objects.get(6));
    unfiltered.bytes.reset();
    unfiltered.bytes.write("changed");
    EXPECT_EQ(plain->view(), "plain");
    doc->releaseDecodedStream(6);

    // Cleared wholesale, the next request decodes afresh.
    doc->getDecodedStream(6);
    doc->clearDecodedStreams();
    EXPECT_EQ(doc->getDecodedStream(6)->view(), "changed");
    doc->releaseDecodedStream(6);
}

TEST(DecodedStreams, Failures)
{
    // Object 5's bytes are not deflate data. Object 6 is empty under the same filter.
    PdfBuild b = withCatalog("");
    b.stream(5, "<< /Filter /FlateDecode >>", "not deflate data");
    b.stream(6, "<< /Filter /FlateDecode /Length 0 >>", "");
    Doc doc = loadBuilt(b);

    std::vector<std::string> debug;
    setDiagSink([&](DiagKind kind, std::string_view text) {
        if (kind == DiagKind::Debug)
            debug.emplace_back(text);
    });
    // A failed decode throws, and the debug output receives the undecodable input, which is
    // checked below.
    EXPECT_EQ(messageOf([&] { doc->getDecodedStream(5); }), "could not decode ob");
    // Object 3 is the page, a plain dictionary. It fails the same way as the absent object 99.
    EXPECT_EQ(messageOf([&] { doc->getDecodedStream(3); }), "expected stream object");
    EXPECT_EQ(messageOf([&] { doc->getDecodedStream(99); }), "expected stream object");
    setDiagSink(nullptr);
    ASSERT_FALSE(debug.empty());
    EXPECT_NE(debug.back().find("not deflate data:\n"), std::string::npos) << debug.back();

    // A stream with nothing in it decodes to nothing, whatever its filter.
    MemBuffer* empty = doc->getDecodedStream(6);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0);
    doc->releaseDecodedStream(6);
}
