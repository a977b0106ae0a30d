#include "base/ex.h"
#include "pdflib/model/renumberer.h"
#include "support/peer.h"
#include "support/testpdf.h"
#include "support/tables.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

using namespace tb;

namespace {

} // namespace

TEST(ObjectRenumberer, CopiesReachableObjectsAsOddNumbers)
{
    PdfObjects source;
    addObject(source, 10, dict({{"/Type", name("/Catalog")}, {"/Pages", ref(20)}, {"/Info", ref(30)},
                          {"/Outlines", ref(40)}, {"/Extra", ref(50)}}));
    addObject(source, 20, dict({{"/Type", name("/Pages")}, {"/Kids", array({ref(60)})}, {"/Count", num(1)}}));
    addObject(source, 30, dict({{"/Producer", str("(test)")}}));
    addObject(source, 40, dict({{"/Type", name("/Outlines")}, {"/Count", num(0)}}));
    addObject(source, 50, dict({{"/Back", ref(10)}, {"/Gone", ref(99)}}));  // a cycle and a dangling reference
    addObject(source, 60, dict({{"/Type", name("/Page")}, {"/Parent", ref(20)}, {"/MediaBox", array({num(0), num(0), num(200), num(200)})}}));
    addObject(source, 70, dict({{"/Unreached", num(1)}}));
    registerReferrers(source);

    ObjectRenumberer r(&source);
    EXPECT_EQ(r.map(10), 1);
    PdfObjects& target = *r.target();
    // Depth first: the catalog, then its first reference's whole subtree, then the next.
    EXPECT_EQ(written(target.getValue(1)),
              "<<\n/Type /Catalog \n/Pages 3 0 R \n/Info 7 0 R \n/Outlines 9 0 R \n/Extra 11 0 R \n>>\n");
    EXPECT_EQ(written(target.getValue(3)), "<<\n/Type /Pages \n/Kids [5 0 R ]\n/Count 1 \n>>\n");
    EXPECT_EQ(written(target.getValue(11)), "<<\n/Back 1 0 R \n/Gone null \n>>\n");
    EXPECT_EQ(target.getValue(2), nullptr);
    EXPECT_EQ(source.get(10), nullptr);   // moved out of the source
    ASSERT_NE(source.get(70), nullptr);   // unreached objects stay behind
    EXPECT_EQ(r.map(20), 3);              // mapped numbers are remembered
    EXPECT_THROW(r.map(42), Ex);

    target.fillHoles();
    target.rebuildReferences();
    for (int n = 2; n <= 10; n += 2)
        EXPECT_EQ(written(target.getValue(n)), "0 ");

    // A peer reads the result as a sound file.
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile file;
    file.write(writeTestPdf(target, 1));
    const PeerResult check = runPeer("qpdf --check " + file.path());
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    const PeerResult xref = runPeer("qpdf --show-xref " + file.path());
    EXPECT_EQ(xref.exitCode, 0) << xref.output;
    for (int n = 1; n <= 11; ++n)
        EXPECT_NE(xref.output.find(std::to_string(n) + "/0: uncompressed"), std::string::npos) << n << xref.output;
    const PeerResult pages = runPeer("qpdf --show-npages " + file.path());
    EXPECT_EQ(pages.output, "1\n");
}

TEST(ObjectRenumberer, LongChainNeedsNoDeepStack)
{
    constexpr int kChain = 200'000;
    PdfObjects source;
    for (int n = 1; n <= kChain; ++n)
        addObject(source, n, n < kChain ? dict({{"/Next", ref(n + 1)}}) : dict({{"/First", ref(1)}}));
    ObjectRenumberer r(&source);
    EXPECT_EQ(r.map(1), 1);
    EXPECT_EQ(r.target()->count(), 2 * kChain);
    EXPECT_EQ(written(r.target()->getValue(3)), "<</Next 5 0 R >>\n");
    EXPECT_EQ(written(r.target()->getValue(2 * kChain - 1)), "<</First 1 0 R >>\n");
}

TEST(ObjectRenumberer, TwoSourcesShareOneMap)
{
    PdfObjects first, second;
    addObject(first, 1, dict({{"/Kid", ref(2)}}));
    addObject(first, 2, dict({}));
    addObject(second, 1, dict({{"/Kid", ref(2)}}));
    addObject(second, 2, dict({}));

    PdfObjects target;
    ObjectRenumberer a(&first, &target);
    EXPECT_EQ(a.map(1), 1);
    ObjectRenumberer b(&second, &target);
    EXPECT_EQ(b.map(1), 5);
    EXPECT_EQ(written(target.getValue(5)), "<</Kid 7 0 R >>\n");

    // Or through one renumberer whose map is offset for the second document.
    PdfObjects third, fourth, merged;
    addObject(third, 1, dict({{"/Kid", ref(2)}}));
    addObject(third, 2, dict({}));
    addObject(fourth, 1, dict({}));
    ObjectRenumberer shared(&third, &merged);
    EXPECT_EQ(shared.map(1), 1);
    shared.indexOffset = shared.mapCount();
    shared.setSource(&fourth);
    EXPECT_EQ(shared.map(1), 5); // old number 1 again, but of the second document
    EXPECT_EQ(merged.count(), 6);
}

// Undoing a copy gives dangling references their numbers back, however many one value holds and
// however deep; a reference whose value was replaced after the copy (and so freed) is left alone.
TEST(ObjectRenumberer, RollbackRestoresDanglingReferencesStillHeld)
{
    PdfObjects source;
    addObject(source, 1, dict({{"/A", ref(98)}, {"/B", array({ref(97), array({ref(96), ref(98)})})}, {"/C", ref(2)}}));
    addObject(source, 2, dict({{"/Gone", ref(95)}}));
    registerReferrers(source);

    ObjectRenumberer r(&source);
    ASSERT_EQ(r.map(1), 1);
    EXPECT_EQ(written(r.target()->getValue(1)), "<<\n/A null \n/B [null [null null ]]\n/C 3 0 R \n>>\n");
    // What failed after the copy replaced object 2's value, freeing the reference it held.
    r.target()->get(3)->value.reset(dict({{"/Replaced", num(1)}}));

    r.rollback();
    EXPECT_EQ(r.target()->get(1), nullptr);
    EXPECT_EQ(written(source.getValue(1)), "<<\n/A 98 0 R \n/B [97 0 R [96 0 R 98 0 R ]]\n/C 2 0 R \n>>\n");
    EXPECT_EQ(written(source.getValue(2)), "<</Replaced 1 >>\n");
    ASSERT_NE(source.get(1)->references, nullptr);
    int restored = 0;
    for (Tok* t : *source.get(1)->references)
        restored += t && t->kind == TokRef && t->intValue >= 96;
    EXPECT_EQ(restored, 4);
}
