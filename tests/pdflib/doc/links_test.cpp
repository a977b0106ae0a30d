// Link annotations taken out of a printout: only links go, from every page and from the structure
// tree that tags them, and nothing of them is left in the written file for a reader to find.
#include "pdflib/doc/links.h"
#include "pdflib/read/docfixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two pages as a tagged browser printout holds them: page 3 with a link object, a note and a link
// held directly; page 4 whose shared /Annots object lists one link. The structure element 11 names
// the first link beside its text and a child element; element 12 names the second link alone.
std::string printout()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 10 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [5 0 R 6 0 R "
                "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Dest /sec >>] >>")
        .obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 8 0 R >>")
        .obj(5, "<< /Type /Annot /Subtype /Link /Rect [10 10 50 20] /A << /S /URI /URI (https://example.org/) >> >>")
        .obj(6, "<< /Type /Annot /Subtype /Text /Rect [60 60 70 70] /Contents (note) >>")
        .obj(7, "<< /Type /Annot /Subtype /Link /Rect [10 10 50 20] /A << /S /URI /URI (https://example.org/2) >> >>")
        .obj(8, "[7 0 R]")
        .obj(10, "<< /Type /StructTreeRoot /K [11 0 R] >>")
        .obj(11, "<< /Type /StructElem /S /Link /P 10 0 R /K [<< /Type /MCR /Pg 3 0 R /MCID 0 >> "
                 "<< /Type /OBJR /Obj 5 0 R /Pg 3 0 R >> 12 0 R] >>")
        .obj(12, "<< /Type /StructElem /S /Link /P 11 0 R /K << /Type /OBJR /Obj 7 0 R /Pg 4 0 R >> >>");
    return loadBuilt(b).bytes;
}

// Every object of the file whose value matches `pattern`, as mutool lists them one a line.
int objectsMatching(const std::string& pdf, const std::string& pattern)
{
    TempFile file;
    file.write(pdf);
    return std::stoi(runPeer("mutool show " + file.path() + " grep | grep -c " + quoted(pattern)).output);
}

TEST(LinkAnnotations, OnlyTheLinksGoFromPagesAndStructure)
{
    ASSERT_TRUE(havePeer("mutool"));
    const std::string before = printout();
    // Objects 5 and 7, and page 3 with the link it holds directly.
    ASSERT_EQ(objectsMatching(before, "/Subtype/Link"), 3);

    std::string error;
    const std::optional<std::string> after = withoutLinkAnnotations(before, error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(objectsMatching(*after, "/Subtype/Link"), 0);
    EXPECT_EQ(objectsMatching(*after, "/OBJR"), 0);
    EXPECT_EQ(objectsMatching(*after, "/Subtype/Text"), 1) << "the note went with the links";
    TempFile file;
    file.write(*after);
    EXPECT_EQ(runPeer("qpdf --check " + file.path() + " >/dev/null 2>&1").exitCode, 0);

    // The pages and the structure as they stand now: page 1 keeps its note, page 2 has no list, the
    // first element keeps its text and its child, the second is left without kids.
    Doc doc{*after, nullptr};
    doc.mem = std::make_unique<PdfMem>(doc.bytes.data(), static_cast<int>(doc.bytes.size()), nullptr);
    ASSERT_EQ(doc->pageList.count(), 2);
    const Tok* first = doc->pageList[0]->value->get("/Annots");
    ASSERT_TRUE(first && first->kind == TokArray);
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(doc->pageList[1]->value->get("/Annots"), nullptr);
    const Tok* root = doc->objects.getRefValue(doc->catalog, "/StructTreeRoot");
    ASSERT_TRUE(root);
    const Tok* element = doc->objects.getValue(root->get("/K")->item(0)->intValue);
    ASSERT_TRUE(element);
    const Tok* kids = element->get("/K");
    ASSERT_TRUE(kids && kids->kind == TokArray);
    ASSERT_EQ(kids->count(), 2);
    ASSERT_EQ(kids->item(1)->kind, TokRef);
    const Tok* child = doc->objects.getValue(kids->item(1)->intValue);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->get("/K"), nullptr);
}

TEST(LinkAnnotations, APrintoutWithoutLinksAndBytesThatAreNoPdf)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    std::string error;
    const std::optional<std::string> plain = withoutLinkAnnotations(loadBuilt(b).bytes, error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->rfind("%PDF-", 0), 0u);

    for (const std::string& bytes : {std::string(), std::string("no PDF at all"), std::string("%PDF-1.7\ntruncated")}) {
        error.clear();
        EXPECT_FALSE(withoutLinkAnnotations(bytes, error)) << bytes;
        EXPECT_FALSE(error.empty()) << bytes;
    }
}

} // namespace
