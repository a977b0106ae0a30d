// Appending one PDF to another through the facade: the rebuilt merge (pages in order, the bookmark for
// the appended file, both outlines, both embedded-file trees, named destinations through /Dest and
// GoTo actions), the incremental merge of a signed document, the refusals, and a merge that fails
// part-way leaving the target whole. Saved files are read back by pdfinfo, pdftotext, mutool and qpdf.
#include "base/ex.h"
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/qpdfjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// A document whose page i (1-based) shows "<label> page <i>". Objects: 1 catalog, 2 page tree root,
// 3 font, pages 10.., their content streams 30..; `extra` objects are numbered 50 and up. `kids`
// replaces the root's /Kids and `pageParent` the pages' /Parent (for nested trees).
struct Fixture {
    std::string label;
    int pages = 2;
    std::string catalogExtra;
    std::map<int, std::string> extra;
    std::map<int, std::string> pageExtra; // by page number
    std::string rootBody;                 // empty: a flat root
    int pageParent = 2;
};

Fixture named(const std::string& label, int pages = 2)
{
    Fixture f;
    f.label = label;
    f.pages = pages;
    return f;
}

std::string build(const Fixture& f)
{
    PdfBuild b;
    std::string kids;
    for (int i = 0; i < f.pages; ++i)
        kids += std::to_string(10 + i) + " 0 R ";
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R " + f.catalogExtra + " >>");
    b.obj(2, f.rootBody.empty() ? "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(f.pages) + " >>"
                                : f.rootBody);
    b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::vector<int> numbers = {1, 2, 3};
    for (int i = 0; i < f.pages; ++i) {
        const auto extra = f.pageExtra.find(i + 1);
        b.obj(10 + i, "<< /Type /Page /Parent " + std::to_string(f.pageParent) +
                          " 0 R /MediaBox [0 0 300 400] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(30 + i) + " 0 R " + (extra == f.pageExtra.end() ? "" : extra->second) +
                          " >>");
        b.stream(30 + i, "<< >>",
                 "BT /F1 18 Tf 20 300 Td (" + f.label + " page " + std::to_string(i + 1) + ") Tj ET");
        numbers.push_back(10 + i);
        numbers.push_back(30 + i);
    }
    int last = 30 + f.pages;
    for (const auto& [n, body] : f.extra) {
        if (body.rfind("stream:", 0) == 0)
            b.stream(n, "<< /Type /EmbeddedFile >>", body.substr(7));
        else
            b.obj(n, body);
        numbers.push_back(n);
        last = std::max(last, n);
    }
    const int at = b.xref(numbers, "<< /Size " + std::to_string(last + 1) + " /Root 1 0 R >>");
    b.startxref(at);
    return b.bytes;
}

// A filespec dictionary at n with its stream at n + 1.
void addFile(std::map<int, std::string>& extra, int n, const std::string& name, const std::string& data)
{
    extra[n] = "<< /Type /Filespec /F (" + name + ") /UF (" + name + ") /EF << /F " + std::to_string(n + 1) +
               " 0 R >> >>";
    extra[n + 1] = "stream:" + data;
}

std::string message()
{
    const auto m = Pdf::lastErrorMessage();
    return m ? toNarrow(*m) : std::string("(none)");
}

// A scratch folder (files keep their own names there), removed with the object.
class Folder {
public:
    Folder()
    {
        std::string t = std::filesystem::temp_directory_path().string() + "/rq-merge-XXXXXX";
        path_ = mkdtemp(t.data());
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string p = path_ + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool havePeers()
{
    return havePeer("qpdf") && havePeer("pdfinfo") && havePeer("pdftotext") && havePeer("mutool");
}

// The first document: two pages, an outline item, two attachments in a name tree with /Kids, and a
// link on page 1 whose GoTo action names page 2 through the /Dests name tree.
Fixture alpha()
{
    Fixture f = named("Alpha");
    f.catalogExtra = "/Outlines 50 0 R /Names 52 0 R";
    f.extra[50] = "<< /Type /Outlines /First 51 0 R /Last 51 0 R /Count 1 >>";
    f.extra[51] = "<< /Title (A-intro) /Parent 50 0 R /Dest [10 0 R /Fit] >>";
    f.extra[52] = "<< /EmbeddedFiles 53 0 R /Dests 56 0 R >>";
    f.extra[53] = "<< /Kids [54 0 R 55 0 R] >>";
    f.extra[54] = "<< /Limits [(a.txt) (a.txt)] /Names [(a.txt) 60 0 R] /Kids [53 0 R] >>"; // a loop back up
    f.extra[55] = "<< /Limits [(b.txt) (b.txt)] /Names [(b.txt) 62 0 R] >>";
    f.extra[56] = "<< /Names [(second) 57 0 R] >>";
    f.extra[57] = "<< /D [11 0 R /XYZ 0 400 0] >>";
    addFile(f.extra, 60, "a.txt", "alpha one");
    addFile(f.extra, 62, "b.txt", "alpha two");
    f.pageExtra[1] = "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /A << /S /GoTo /D (second) >> >>]";
    return f;
}

// The appended document: three pages, two outline items, one attachment in a flat tree, a link on
// page 1 through the catalog's /Dests to page 3, and a link whose name leads nowhere.
Fixture bravo()
{
    Fixture f = named("Bravo", 3);
    f.catalogExtra = "/Outlines 50 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 60 0 R] >> >> /Dests 53 0 R";
    f.extra[50] = "<< /Type /Outlines /First 51 0 R /Last 52 0 R /Count 2 >>";
    f.extra[51] = "<< /Title (B-one) /Parent 50 0 R /Next 52 0 R /Dest [10 0 R /Fit] >>";
    // /Next leads back to the first item: the walk ends there.
    f.extra[52] = "<< /Title (B-three) /Parent 50 0 R /Prev 51 0 R /Next 51 0 R /Dest /third >>";
    f.extra[53] = "<< /third [12 0 R /Fit] >>";
    addFile(f.extra, 60, "a.txt", "bravo one");
    f.pageExtra[1] = "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Dest /third >> "
                     "<< /Type /Annot /Subtype /Link /Rect [60 0 90 50] /A << /S /GoTo /D (nowhere) >> >>]";
    return f;
}

// qpdf's JSON of a file: the page objects in order and the value of each object by its "n 0 R".
struct QpdfView {
    std::vector<std::string> pages;
    std::map<std::string, Json> objects;
};

QpdfView qpdfView(const std::string& path)
{
    QpdfView view;
    const PeerResult r = runPeer("qpdf --json=2 '" + path + "' 2>/dev/null");
    const Json json = parseJson(r.output);
    if (const Json* pages = json.find("pages"))
        for (const Json& p : pages->items)
            if (const Json* o = p.find("object"))
                view.pages.push_back(o->text);
    if (const Json* qpdf = json.find("qpdf"); qpdf && qpdf->items.size() > 1)
        for (const auto& [key, value] : qpdf->items[1].members)
            if (key.rfind("obj:", 0) == 0)
                if (const Json* v = value.find("value"))
                    view.objects[key.substr(4)] = *v;
    return view;
}

// The page number (1-based) that the first element of destination `d` names; 0 when none.
int pageOf(const QpdfView& view, const Json* d)
{
    if (!d || d->type != Json::Array || d->items.empty())
        return 0;
    for (size_t i = 0; i < view.pages.size(); ++i)
        if (view.pages[i] == d->items[0].text)
            return static_cast<int>(i + 1);
    return 0;
}

const Json* follow(const QpdfView& view, const Json* v)
{
    if (v && v->type == Json::String && v->text.size() > 4 && v->text.substr(v->text.size() - 4) == " 0 R") {
        const auto it = view.objects.find(v->text);
        return it == view.objects.end() ? nullptr : &it->second;
    }
    return v;
}

// The pages the links of page `page` (1-based) lead to, through /Dest or a GoTo action's /D.
std::vector<int> linkTargets(const QpdfView& view, int page)
{
    std::vector<int> targets;
    const Json pageRef = Json::string(view.pages.at(static_cast<size_t>(page - 1)));
    const Json* pageValue = follow(view, &pageRef);
    const Json* annots = pageValue ? follow(view, pageValue->find("/Annots")) : nullptr;
    if (!annots)
        return targets;
    for (const Json& a : annots->items) {
        const Json* annot = follow(view, &a);
        const Json* action = annot ? follow(view, annot->find("/A")) : nullptr;
        const Json* dest = annot ? follow(view, annot->find("/Dest")) : nullptr;
        if (!dest && action)
            dest = follow(view, action->find("/D"));
        targets.push_back(pageOf(view, dest));
    }
    return targets;
}

TEST(Merge, RebuiltMergeKeepsPagesOutlinesAttachmentsAndLinks)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext or mutool missing";
    Folder folder;
    const std::string first = folder.write("alpha.pdf", build(alpha()));
    const std::string second = folder.write("report.pdf", build(bravo()));
    const std::string out = folder.file("merged.pdf");

    Pdf pdf;
    ASSERT_TRUE(pdf.open(first, nullptr)) << message();
    ASSERT_TRUE(pdf.append(toWide(second), nullptr, u"")) << message();
    EXPECT_EQ(pdf.getNumPages(), 5);
    ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();

    const QpdfCheck check = qpdfCheck(out);
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(pageCountOf(pdfinfoPages(out, 0)), 5);

    // The pages in order.
    const std::string text = runPeer("pdftotext -layout '" + out + "' -").output;
    size_t at = 0;
    for (const char* line : {"Alpha page 1", "Alpha page 2", "Bravo page 1", "Bravo page 2", "Bravo page 3"}) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << text;
        at = found;
    }

    // The bookmark named after the appended file sits between the two outlines, on its first page.
    EXPECT_EQ(qpdfOutline(out), "A-intro -> 1\nreport -> 3\nB-one -> 3\nB-three -> 5\n");
    EXPECT_NE(runPeer("mutool show '" + out + "' outline").output.find("report"), std::string::npos);

    // Three attachments (the tree with /Kids read in full) under seven-digit keys in order.
    const std::string list = runPeer("qpdf --list-attachments '" + out + "'").output;
    size_t keyAt = 0;
    for (const char* key : {"0000000 ->", "0000001 ->", "0000002 ->"}) {
        const size_t found = list.find(key, keyAt);
        ASSERT_NE(found, std::string::npos) << key << " in:\n" << list;
        keyAt = found;
    }
    EXPECT_EQ(list.find("0000003"), std::string::npos) << list;
    for (const char* data : {"alpha one", "alpha two", "bravo one"}) {
        bool seen = false;
        for (const char* key : {"0000000", "0000001", "0000002"})
            seen = seen || runPeer("qpdf '" + out + "' --show-attachment=" + key).output == data;
        EXPECT_TRUE(seen) << data;
    }

    // Links through named destinations land where they did: a GoTo action's string name to page 2,
    // a /Dest name to the appended file's page 3 (page 5 now); the name that led nowhere is dropped.
    const QpdfView view = qpdfView(out);
    ASSERT_EQ(view.pages.size(), 5u);
    EXPECT_EQ(linkTargets(view, 1), std::vector<int>({2}));
    EXPECT_EQ(linkTargets(view, 3), std::vector<int>({5, 0}));
    for (const auto& [number, value] : view.objects)
        EXPECT_EQ(value.dump().find("nowhere"), std::string::npos) << number << " keeps an unresolved name";
}

TEST(Merge, TitleGivenAndDocumentsWithoutExtras)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext or mutool missing";
    Folder folder;
    const std::string first = folder.write("plain.pdf", build(named("Plain", 1)));
    const std::string second = folder.write("other.pdf", build(named("Other", 2)));
    const std::string out = folder.file("out.pdf");

    // Without a document, append opens the file.
    Pdf pdf;
    ASSERT_TRUE(pdf.append(toWide(first), nullptr, u"ignored")) << message();
    EXPECT_EQ(pdf.getNumPages(), 1);
    ASSERT_TRUE(pdf.append(toWide(second), nullptr, u"Chapter 2")) << message();
    ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
    EXPECT_TRUE(qpdfCheck(out).clean());
    EXPECT_EQ(qpdfOutline(out), "Chapter 2 -> 2\n");
    // No attachments either side: no tree is made.
    EXPECT_EQ(runPeer("qpdf --list-attachments '" + out + "'").output.find("->"), std::string::npos);

    // The bookmark's destination is the page's top-left corner.
    Pdf reread;
    ASSERT_TRUE(reread.open(out, nullptr));
    PdfMem& doc = *reread.document();
    const Tok* root = doc.objects.getValue(doc.objects.getValue(doc.catalog)->get("/Outlines")->intValue);
    const Tok* dest = doc.objects.getValue(root->get("/First")->intValue)->get("/Dest");
    ASSERT_EQ(dest->count(), 5);
    EXPECT_TRUE(dest->item(1)->isName("/XYZ"));
    EXPECT_EQ(dest->item(2)->intValue, 0);
    EXPECT_EQ(dest->item(3)->intValue, 400);
}

// Attachments of one side or of both, in either order, in a tree held directly in the catalog or in
// objects of its own. The merged tree's names and bytes are the attachments' own: a copied key must not
// borrow text from a document that the merge frees. A tree one side brings alone keeps its keys; two
// trees together are keyed by position.
TEST(Merge, AttachmentsKeepTheirNamesAndBytes)
{
    if (!havePeers() || !havePeer("pdfdetach"))
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext, mutool or pdfdetach missing";
    Fixture direct = named("Direct", 1);
    direct.catalogExtra = "/Names << /EmbeddedFiles << /Names [(invoice-2026.xml) 60 0 R (notes.txt) 62 0 R] >> >>";
    addFile(direct.extra, 60, "invoice-2026.xml", "<Invoice>42</Invoice>");
    addFile(direct.extra, 62, "notes.txt", "some notes");
    Fixture indirect = named("Indirect", 1);
    indirect.catalogExtra = "/Names 52 0 R";
    indirect.extra[52] = "<< /EmbeddedFiles 53 0 R >>";
    indirect.extra[53] = "<< /Names [(photo.jpg) 60 0 R] >>";
    addFile(indirect.extra, 60, "photo.jpg", "not really a photo");
    const Fixture plain = named("Plain", 1);

    using Files = std::map<std::string, std::string>;
    const Files directFiles = {{"invoice-2026.xml", "<Invoice>42</Invoice>"}, {"notes.txt", "some notes"}};
    const Files indirectFiles = {{"photo.jpg", "not really a photo"}};
    Files allFiles = directFiles;
    allFiles.insert(indirectFiles.begin(), indirectFiles.end());
    struct Case {
        const char* name;
        Fixture first, second;
        Files files;
        bool keyedByName;
    };
    const Case cases[] = {
        {"direct tree in the target", direct, plain, directFiles, true},
        {"direct tree in the appended file", plain, direct, directFiles, true},
        {"indirect tree in the target", indirect, plain, indirectFiles, true},
        {"indirect tree in the appended file", plain, indirect, indirectFiles, true},
        {"both, direct first", direct, indirect, allFiles, false},
        {"both, indirect first", indirect, direct, allFiles, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string first = folder.write("first.pdf", build(c.first));
        const std::string second = folder.write("second.pdf", build(c.second));
        const std::string out = folder.file("out.pdf");
        {
            Pdf pdf;
            ASSERT_TRUE(pdf.open(first, nullptr)) << message();
            ASSERT_TRUE(pdf.append(toWide(second), nullptr, u"")) << message();
            ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
        }
        const QpdfCheck check = qpdfCheck(out);
        EXPECT_TRUE(check.clean()) << check.output;
        EXPECT_EQ(pageCountOf(pdfinfoPages(out, 0)), 2);
        const std::string keys = runPeer("qpdf --list-attachments '" + out + "'").output;
        const std::string list = runPeer("pdfdetach -list '" + out + "'").output;
        EXPECT_NE(list.find(std::to_string(c.files.size()) + " embedded files"), std::string::npos) << list;
        const std::string saved = folder.file("saved");
        std::filesystem::create_directory(saved);
        ASSERT_EQ(runPeer("pdfdetach -saveall -o '" + saved + "' '" + out + "'").exitCode, 0);
        for (const auto& [name, bytes] : c.files) {
            if (c.keyedByName) {
                EXPECT_NE(keys.find(name + " ->"), std::string::npos) << keys;
            }
            EXPECT_NE(list.find(": " + name + "\n"), std::string::npos) << list;
            EXPECT_EQ(readFileBytes(saved + "/" + name), bytes) << name;
        }
    }
}

// What a merged file shows: its pages' text, its outline and its attachments (names and bytes).
struct MergedView {
    std::string text, outline, attachments;
};

MergedView viewOf(const std::string& path, const Folder& folder)
{
    MergedView view;
    view.text = runPeer("pdftotext '" + path + "' -").output;
    view.outline = qpdfOutline(path);
    const std::string saved = folder.file("detached");
    std::filesystem::remove_all(saved);
    std::filesystem::create_directory(saved);
    EXPECT_EQ(runPeer("pdfdetach -saveall -o '" + saved + "' '" + path + "'").exitCode, 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(saved))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        view.attachments += name + "=" + readFileBytes(saved + "/" + name) + "\n";
    return view;
}

// A series of appends in one process merges into the document where it stands after the first one;
// it must give what the same series gives when each step is saved and opened again (every append a
// whole rebuild): the same pages, outline and attachments, links landing on the same pages. The
// merged document stays editable: a page deleted afterwards goes with its references.
TEST(Merge, SeriesOfAppendsMatchesAppendsThroughFiles)
{
    if (!havePeers() || !havePeer("pdfdetach"))
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext, mutool or pdfdetach missing";
    Folder folder;
    Fixture third = named("Charlie", 2);
    third.catalogExtra = "/Outlines 50 0 R /Names << /EmbeddedFiles << /Names [(c.txt) 60 0 R] >> >>";
    third.extra[50] = "<< /Type /Outlines /First 51 0 R /Last 51 0 R /Count 1 >>";
    third.extra[51] = "<< /Title (C-two) /Parent 50 0 R /Dest [11 0 R /Fit] >>";
    addFile(third.extra, 60, "c.txt", "charlie one");
    const std::vector<std::string> files = {
        folder.write("alpha.pdf", build(alpha())), folder.write("bravo.pdf", build(bravo())),
        folder.write("charlie.pdf", build(third)), folder.write("plain.pdf", build(named("Plain", 1))),
        folder.write("bravo2.pdf", build(bravo()))};

    const std::string inProcess = folder.file("in-process.pdf");
    {
        Pdf pdf;
        ASSERT_TRUE(pdf.open(files[0], nullptr)) << message();
        for (size_t i = 1; i < files.size(); ++i)
            ASSERT_TRUE(pdf.append(toWide(files[i]), nullptr, u"")) << message();
        EXPECT_EQ(pdf.getNumPages(), 11);
        ASSERT_TRUE(pdf.saveAs(inProcess, nullptr, 0)) << message();
    }
    std::string throughFiles = files[0];
    for (size_t i = 1; i < files.size(); ++i) {
        Pdf pdf;
        ASSERT_TRUE(pdf.open(throughFiles, nullptr)) << message();
        ASSERT_TRUE(pdf.append(toWide(files[i]), nullptr, u"")) << message();
        throughFiles = folder.file("step" + std::to_string(i) + ".pdf");
        ASSERT_TRUE(pdf.saveAs(throughFiles, nullptr, 0)) << message();
    }

    const QpdfCheck check = qpdfCheck(inProcess);
    EXPECT_TRUE(check.clean()) << check.output;
    const MergedView got = viewOf(inProcess, folder);
    const MergedView expected = viewOf(throughFiles, folder);
    EXPECT_EQ(got.text, expected.text);
    EXPECT_EQ(got.outline, expected.outline);
    EXPECT_EQ(got.outline, "A-intro -> 1\nbravo -> 3\nB-one -> 3\nB-three -> 5\ncharlie -> 6\nC-two -> 7\n"
                           "plain -> 8\nbravo2 -> 9\nB-one -> 9\nB-three -> 11\n");
    EXPECT_EQ(got.attachments, expected.attachments);
    EXPECT_NE(got.attachments.find("charlie one"), std::string::npos) << got.attachments;
    const QpdfView view = qpdfView(inProcess);
    ASSERT_EQ(view.pages.size(), 11u);
    EXPECT_EQ(linkTargets(view, 1), std::vector<int>({2}));
    EXPECT_EQ(linkTargets(view, 3), std::vector<int>({5, 0}));
    EXPECT_EQ(linkTargets(view, 9), std::vector<int>({11, 0}));

    // Deleting the last page of the series afterwards: its bookmark goes nowhere, the file stays whole.
    Pdf pdf;
    ASSERT_TRUE(pdf.open(files[0], nullptr)) << message();
    for (size_t i = 1; i < files.size(); ++i)
        ASSERT_TRUE(pdf.append(toWide(files[i]), nullptr, u"")) << message();
    ASSERT_TRUE(pdf.deletePage(10)) << message();
    const std::string edited = folder.file("edited.pdf");
    ASSERT_TRUE(pdf.saveAs(edited, nullptr, 0)) << message();
    const QpdfCheck editedCheck = qpdfCheck(edited);
    EXPECT_TRUE(editedCheck.clean()) << editedCheck.output;
    EXPECT_EQ(pageCountOf(pdfinfoPages(edited, 0)), 10);
    EXPECT_EQ(runPeer("pdftotext '" + edited + "' -").output.find("Bravo page 3\f\f"), std::string::npos);
}

// Signed: a /Sig field whose value has a byte range. The page tree is nested: root 2 holds node 4,
// which holds the two pages.
Fixture signedNested()
{
    Fixture f = named("Signed");
    f.catalogExtra = "/AcroForm 50 0 R";
    f.rootBody = "<< /Type /Pages /Kids [4 0 R] /Count 2 >>";
    f.pageParent = 4;
    f.extra[4] = "<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 11 0 R] /Count 2 >>";
    f.extra[50] = "<< /Fields [51 0 R] /SigFlags 3 >>";
    f.extra[51] = "<< /FT /Sig /T (Signature1) /V 52 0 R >>";
    f.extra[52] = "<< /Type /Sig /Filter /Adobe.PPKLite /ByteRange [0 100 200 300] /Contents <00> >>";
    return f;
}

TEST(Merge, SignedTargetIsMergedIncrementally)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext or mutool missing";
    Folder folder;
    const std::string original = build(signedNested());
    const std::string first = folder.write("signed.pdf", original);
    const std::string second = folder.write("report.pdf", build(bravo()));
    const std::string out = folder.file("out.pdf");

    Pdf pdf;
    ASSERT_TRUE(pdf.open(first, nullptr)) << message();
    ASSERT_TRUE(pdf.append(toWide(second), nullptr, u"")) << message();
    ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();

    const std::string bytes = readFileBytes(out);
    ASSERT_GT(bytes.size(), original.size());
    EXPECT_EQ(bytes.compare(0, original.size(), original), 0) << "the signed bytes changed";
    const QpdfCheck check = qpdfCheck(out);
    EXPECT_TRUE(check.clean()) << check.output;
    EXPECT_EQ(pageCountOf(pdfinfoPages(out, 0)), 5);
    const std::string text = runPeer("pdftotext '" + out + "' -").output;
    EXPECT_LT(text.find("Signed page 2"), text.find("Bravo page 1")) << text;

    // /Count is the old count plus the new pages, not the number of kids.
    Pdf reread;
    ASSERT_TRUE(reread.open(out, nullptr));
    const Tok* root = reread.document()->objects.getValue(2);
    EXPECT_EQ(root->get("/Count")->intValue, 5);
    EXPECT_EQ(root->get("/Kids")->count(), 4);
    // The appended link still lands on the appended page 3.
    const QpdfView view = qpdfView(out);
    ASSERT_EQ(view.pages.size(), 5u);
    EXPECT_EQ(linkTargets(view, 3), std::vector<int>({5, 0}));
}

// Refusals: each leaves the target as it was, and it still saves whole.
TEST(Merge, RefusedMergesLeaveTheTargetUsable)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext or mutool missing";
    Fixture directOutline = named("Direct", 1);
    directOutline.catalogExtra = "/Outlines << /Count 0 >>";
    Fixture noCount = signedNested();
    noCount.rootBody = "<< /Type /Pages /Kids [4 0 R] >>";
    // Damaged: each page's later /Parent key, which wins, holds a dictionary instead of a reference.
    Fixture dictionaryParent = named("Damaged", 2);
    for (int page = 1; page <= 2; ++page)
        dictionaryParent.pageExtra[page] = "/Parent << /Type /Pages /Kids [(x) [1 2] << /A /B >>] >>";

    struct Case {
        const char* name;
        Fixture target;
        Fixture appended;
        const char* expected;
        int targetPages;
    };
    const Case cases[] = {
        {"direct outline in the target", directOutline, bravo(), "Unsupported a file catalog outline", 1},
        {"direct outline in the appended file", alpha(), directOutline, "Unsupported b file catalog outline", 2},
        {"signed target without /Count", noCount, bravo(), "expected /Count on /Pages object", 2},
        {"appended pages with a dictionary for /Parent", alpha(), dictionaryParent, "expecting obref", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string first = folder.write("first.pdf", build(c.target));
        const std::string second = folder.write("second.pdf", build(c.appended));
        const std::string out = folder.file("out.pdf");
        Pdf pdf;
        ASSERT_TRUE(pdf.open(first, nullptr)) << message();
        EXPECT_FALSE(pdf.append(toWide(second), nullptr, u""));
        EXPECT_NE(message().find(c.expected), std::string::npos) << message();
        EXPECT_EQ(pdf.getNumPages(), c.targetPages);
        ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
        Pdf reread;
        ASSERT_TRUE(reread.open(out, nullptr));
        EXPECT_EQ(reread.getNumPages(), c.targetPages);
    }

    // A file that cannot be read: false, and the open's message says which.
    Folder folder;
    Pdf pdf;
    ASSERT_TRUE(pdf.open(folder.write("a.pdf", build(named("A", 1))), nullptr));
    EXPECT_FALSE(pdf.append(toWide(folder.file("missing.pdf")), nullptr, u""));
    EXPECT_NE(message().find("Could not open [" + folder.file("missing.pdf") + "]"), std::string::npos) << message();
    EXPECT_FALSE(pdf.appendDocument(pdf.document(), u"self"));
    EXPECT_EQ(pdf.getNumPages(), 1);
}

// A full save of `doc` into `file`, which qpdf must find clean; the file's outline as qpdf lists it
// ("" without qpdf).
std::string saveWholeOutline(PdfMem& doc, TempFile& file)
{
    MemBuffer out;
    PdfWriter writer(doc);
    EXPECT_TRUE(writer.save(out, nullptr, false));
    file.write(std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(out.size())));
    if (!havePeer("qpdf"))
        return "";
    const QpdfCheck check = qpdfCheck(file.path());
    EXPECT_TRUE(check.clean()) << check.output;
    return qpdfOutline(file.path());
}

// A merge that fails after objects have moved (here: the object number limit of the target runs out
// while the appended pages are copied) puts everything back.
TEST(Merge, MergeFailingPartWayRollsBack)
{
    const std::string firstBytes = build(alpha());
    const std::string secondBytes = build(named("Big", 15));
    InputLimits limits;
    limits.maxObjectNumber = 70; // the first file's objects fit, the merged ones do not
    int status = 0;
    PdfMem first(firstBytes.data(), static_cast<int>(firstBytes.size()), &status, limits);
    PdfMem second(secondBytes.data(), static_cast<int>(secondBytes.size()), &status);
    EXPECT_THROW(Pdf::appendRebuilt(first, second, u"x"), Ex);
    EXPECT_EQ(first.pageList.count(), 2);
    EXPECT_EQ(second.pageList.count(), 15);
    for (PageDict* page : first.pageList)
        EXPECT_EQ(page->value->get("/Parent")->intValue, 2);
    EXPECT_EQ(first.objects.getValue(1)->get("/Outlines")->intValue, 50);

    // The target still saves whole, with its own outline and attachments.
    TempFile file;
    const std::string outline = saveWholeOutline(first, file);
    if (havePeer("qpdf")) {
        EXPECT_EQ(outline, "A-intro -> 1\n");
    }
}

// Appends through the facade under every object-number limit from the one the target just fits up to
// the one the merge fits: each limit makes the merge fail at another step (copying the target, the
// appended pages, its attachments or outline items, making the bookmark after everything was copied
// and listed). Every failure leaves the target as it was: saved, it passes qpdf's check and shows
// its own pages' words, outline and attachments.
TEST(Merge, FailedAppendAtEveryStepLeavesTheTargetAsItWas)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfinfo, pdftotext or mutool missing";
    Folder folder;
    const std::string first = folder.write("alpha.pdf", build(alpha()));
    Fixture appended = bravo();
    appended.pages = 12; // more objects than the target holds: the lowest limit stops the copy early
    const std::string second = folder.write("bravo.pdf", build(appended));
    const std::string out = folder.file("out.pdf");
    int failures = 0;
    bool failedAfterCopying = false;
    bool merged = false;
    for (int cap = 63; cap < 400 && !merged; ++cap) {
        SCOPED_TRACE("object number limit " + std::to_string(cap));
        InputLimits limits;
        limits.maxObjectNumber = cap;
        Pdf pdf;
        pdf.setLimits(limits);
        ASSERT_TRUE(pdf.open(first, nullptr)) << message();
        if (pdf.append(toWide(second), nullptr, u"appended")) {
            merged = true;
            continue;
        }
        ++failures;
        const std::string why = message();
        ASSERT_NE(why.find("limit " + std::to_string(cap)), std::string::npos) << why;
        // The bookmark is the last object a merge makes, once every copy is done and listed.
        failedAfterCopying = failedAfterCopying || why.find("out of range") != std::string::npos;
        EXPECT_EQ(pdf.getNumPages(), 2);
        ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
        const QpdfCheck check = qpdfCheck(out);
        EXPECT_TRUE(check.clean()) << check.output;
        const std::string text = runPeer("pdftotext -layout '" + out + "' -").output;
        EXPECT_NE(text.find("Alpha page 1"), std::string::npos) << why << "\n" << text;
        EXPECT_NE(text.find("Alpha page 2"), std::string::npos) << why << "\n" << text;
        EXPECT_EQ(qpdfOutline(out), "A-intro -> 1\n") << why;
        const std::string list = runPeer("qpdf --list-attachments '" + out + "'").output;
        EXPECT_NE(list.find("a.txt"), std::string::npos) << list;
        EXPECT_NE(list.find("b.txt"), std::string::npos) << list;
    }
    EXPECT_TRUE(merged);
    EXPECT_GT(failures, 2);
    EXPECT_TRUE(failedAfterCopying);
}

// Merges in place list only what they add; the lists must still be what listing the whole table
// again gives (a later edit cuts objects out through them), and no reference may keep the mark of a
// renumbering (a later save would not renumber it).
TEST(Merge, MergeInPlaceKeepsReferenceListsExact)
{
    Fixture withFile = named("Files", 1);
    withFile.catalogExtra = "/Names << /EmbeddedFiles << /Names [(d.txt) 60 0 R] >> >>";
    addFile(withFile.extra, 60, "d.txt", "delta");
    const std::vector<std::string> bytes = {build(alpha()), build(bravo()), build(withFile), build(bravo())};
    int status = 0;
    PdfMem first(bytes[0].data(), static_cast<int>(bytes[0].size()), &status);
    for (size_t i = 1; i < bytes.size(); ++i) {
        PdfMem other(bytes[i].data(), static_cast<int>(bytes[i].size()), &status);
        ASSERT_TRUE(Pdf::appendRebuilt(first, other, u"part")) << i;
    }
    ASSERT_EQ(first.pageList.count(), 9);

    using Lists = std::map<int, std::vector<const Tok*>>;
    auto referrers = [&] {
        Lists lists;
        for (int n = 1; n < first.objects.count(); ++n)
            if (const PdfObject* o = first.objects.get(n); o && !o->referencedBy.empty()) {
                std::vector<const Tok*>& list = lists[n];
                for (const Tok* t : o->referencedBy)
                    list.push_back(t);
                std::sort(list.begin(), list.end());
                if (list.empty())
                    lists.erase(n);
            }
        return lists;
    };
    for (int n = 1; n < first.objects.count(); ++n) {
        const PdfObject* o = first.objects.get(n);
        if (!o || !o->references)
            continue;
        for (const Tok* r : *o->references) {
            EXPECT_EQ(r->oldNumber, 0) << "a reference of object " << n;
        }
    }
    const Lists listed = referrers();
    first.objects.registerAllReferrers();
    EXPECT_EQ(listed, referrers());
}

// The same failure in a merge into a document that an earlier merge left flat (which merges in place):
// the appended objects leave the target's table again, and its pages, outline and attachments are
// those of the first merge.
TEST(Merge, MergeInPlaceFailingPartWayRollsBack)
{
    const std::string firstBytes = build(alpha());
    const std::string secondBytes = build(bravo());
    const std::string thirdBytes = build(named("Big", 15));
    InputLimits limits;
    limits.maxObjectNumber = 90; // the first merge fits, the second does not
    int status = 0;
    PdfMem first(firstBytes.data(), static_cast<int>(firstBytes.size()), &status, limits);
    PdfMem second(secondBytes.data(), static_cast<int>(secondBytes.size()), &status);
    PdfMem third(thirdBytes.data(), static_cast<int>(thirdBytes.size()), &status);
    ASSERT_TRUE(Pdf::appendRebuilt(first, second, u"bravo"));
    const int objectsBefore = first.objects.count();
    EXPECT_THROW(Pdf::appendRebuilt(first, third, u"big"), Ex);
    EXPECT_EQ(first.pageList.count(), 5);
    EXPECT_EQ(third.pageList.count(), 15);
    EXPECT_EQ(first.objects.count(), objectsBefore);
    const Tok* kids = first.objects.getValue(first.pages)->get("/Kids");
    EXPECT_EQ(kids->count(), 5);
    EXPECT_EQ(first.objects.getValue(first.pages)->get("/Count")->intValue, 5);
    for (PageDict* page : third.pageList)
        EXPECT_EQ(page->value->get("/Parent")->intValue, 2);

    TempFile file;
    const std::string outline = saveWholeOutline(first, file);
    if (!havePeer("qpdf"))
        return;
    EXPECT_EQ(outline, "A-intro -> 1\nbravo -> 3\nB-one -> 3\nB-three -> 5\n");
    EXPECT_NE(runPeer("qpdf --list-attachments '" + file.path() + "'").output.find("0000002 ->"), std::string::npos);
}

} // namespace
