#include "base/ex.h"
#include "base/files.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"
#include "support/tokbuild.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string twoPageFile()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R >>"));
    return b.bytes;
}

std::string message()
{
    const auto m = Pdf::lastErrorMessage();
    return m ? std::string(m->begin(), m->end()) : "<none>";
}

} // namespace

TEST(Facade, NoDocument)
{
    Pdf pdf;
    EXPECT_EQ(pdf.getNumPages(), 0);
    EXPECT_FALSE(pdf.saveAs(std::string("/tmp/never.pdf"), nullptr, 0));
    EXPECT_NE(message().find("no PDF file loaded"), std::string::npos);
    EXPECT_THROW(pdf.checkPermission(8, 8), Ex);
    EXPECT_FALSE(pdf.open(std::string("/nonexistent/file.pdf"), nullptr));
    EXPECT_EQ(pdf.lastErrorCode(), Pdf::CannotRead);
    EXPECT_EQ(pdf.document(), nullptr);
}

TEST(Facade, IncrementalSaveOfAnUnchangedFileAppendsToTheLoadedBytes)
{
    TempFile in, out;
    const std::string original = twoPageFile();
    in.write(original);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(in.path(), nullptr)) << message();
    // The file on disk changes after the open: the update still follows the bytes that were loaded.
    in.write("something else entirely");
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo | Pdf::Incremental)) << message();
    const std::string saved = fileText(out.path());
    ASSERT_EQ(saved.substr(0, original.size()), original);
    const std::string update = saved.substr(original.size());
    const std::string oldStart = original.substr(original.rfind("startxref\n") + 10);
    EXPECT_NE(update.find("/Prev " + oldStart.substr(0, oldStart.find('\n')) + "\n"), std::string::npos) << update;
    if (havePeer("qpdf")) {
        const PeerResult check = runPeer("qpdf --check " + out.path());
        EXPECT_EQ(check.exitCode, 0) << check.output;
    }
}

TEST(Facade, FailedSaveKeepsTheTargetFile)
{
    TempFile in, target;
    in.write(twoPageFile());
    target.write("precious");
    Pdf pdf;
    ASSERT_TRUE(pdf.open(in.path(), nullptr));
    // A document without its catalog cannot be saved.
    pdf.document()->catalog = 999;
    EXPECT_FALSE(pdf.saveAs(target.path(), nullptr, Pdf::KeepProducerInfo));
    EXPECT_EQ(fileText(target.path()), "precious");

    // A folder that does not exist: the system's text, and fileName still set.
    Pdf other;
    ASSERT_TRUE(other.open(in.path(), nullptr));
    EXPECT_FALSE(other.saveAs(std::string("/nonexistent-folder/out.pdf"), nullptr, Pdf::KeepProducerInfo));
    EXPECT_EQ(message(), "The system cannot find the file specified.");
    EXPECT_EQ(other.fileName(), u"/nonexistent-folder/out.pdf");
}

TEST(Facade, SaveReplacesTheOpenFileItself)
{
    TempFile file;
    file.write(twoPageFile());
    chmod(file.path().c_str(), 0640);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(file.path(), nullptr));
    ASSERT_TRUE(pdf.saveAs(file.path(), nullptr, Pdf::KeepProducerInfo)) << message();
    struct stat st {};
    ASSERT_EQ(stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    Pdf again;
    ASSERT_TRUE(again.open(file.path(), nullptr)) << message();
    EXPECT_EQ(again.getNumPages(), 2);
    EXPECT_TRUE(again.document()->madeByUs);
}

// Saving over a file reached through a symbolic link keeps the link: the document lands in the
// file it names. A loop of links is refused with the system's text and destroys nothing.
TEST(Facade, SaveThroughASymbolicLinkKeepsTheLink)
{
    TempFile real, in;
    in.write(twoPageFile());
    real.write("old");
    const std::string link = real.path() + ".link";
    ASSERT_EQ(symlink(real.path().c_str(), link.c_str()), 0);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(in.path(), nullptr));
    ASSERT_TRUE(pdf.saveAs(link, nullptr, 0)) << message();
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fileText(real.path()).substr(0, 5), "%PDF-");
    if (havePeer("pdfinfo")) {
        const PeerResult info = runPeer("pdfinfo '" + link + "'");
        EXPECT_NE(info.output.find("Pages:           2\n"), std::string::npos) << info.output;
    }
    unlink(link.c_str());

    ASSERT_EQ(symlink(link.c_str(), link.c_str()), 0);
    EXPECT_FALSE(pdf.saveAs(link, nullptr, 0));
    EXPECT_EQ(message(), "The name of the file cannot be resolved by the system.");
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(link.c_str());
}

TEST(Facade, SaveStampsProducerAndTitle)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    b.obj(4, "<< /Author (me) >>");
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R /Info 4 0 R >>"));
    TempFile in, out, bare;
    in.write(b.bytes);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(in.path(), nullptr));
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << message();
    Pdf saved;
    ASSERT_TRUE(saved.open(out.path(), nullptr));
    EXPECT_EQ(saved.getInfoString("/Producer"), u"Ravenquill SDK");
    EXPECT_EQ(saved.getInfoString("/Creator"), u"Ravenquill SDK");
    EXPECT_EQ(saved.getInfoString("/Title"), std::u16string(out.path().begin(), out.path().end()) + u" - Ravenquill SDK");
    EXPECT_FALSE(saved.getInfoString("/ModDate").empty());

    // Flag 1 leaves the information alone; a document without /Info gets none.
    ASSERT_TRUE(pdf.open(in.path(), nullptr));
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo));
    ASSERT_TRUE(saved.open(out.path(), nullptr));
    EXPECT_EQ(saved.getInfoString("/Producer"), u"");
    ASSERT_TRUE(pdf.open(in.path(), nullptr));
    pdf.document()->info = 0;
    ASSERT_TRUE(pdf.saveAs(bare.path(), nullptr, 0));
    ASSERT_TRUE(saved.open(bare.path(), nullptr));
    EXPECT_EQ(saved.document()->info, 0);
}

TEST(Facade, AddAndDeletePages)
{
    Pdf pdf;
    const std::string content = "BT /F1 24 Tf 20 50 Td (Added) Tj ET";
    ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0)) << message(); // a new document with a blank page
    ASSERT_TRUE(pdf.addPage(300, 200, content.data(), static_cast<int>(content.size()))) << message();
    EXPECT_EQ(pdf.getNumPages(), 2);
    EXPECT_EQ(tb::written(pdf.document()->pageList[0]->value->get("/MediaBox")), "[0 0 612 792 ]");

    // A page that cannot be added leaves the document as it was.
    const int pages = pdf.document()->pages;
    pdf.document()->pages = 999;
    EXPECT_FALSE(pdf.addPage(100, 100, nullptr, 0));
    EXPECT_NE(message().find("expected pagesOb"), std::string::npos) << message();
    ASSERT_NE(pdf.document(), nullptr);
    pdf.document()->pages = pages;
    EXPECT_EQ(pdf.getNumPages(), 2);

    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << message();
    Pdf saved;
    ASSERT_TRUE(saved.open(out.path(), nullptr));
    EXPECT_EQ(saved.getNumPages(), 2);
    EXPECT_EQ(saved.document()->pageList[1]->width, 300);
    if (havePeer("qpdf")) {
        const PeerResult check = runPeer("qpdf --check " + out.path());
        EXPECT_EQ(check.exitCode, 0) << check.output;
    }

    ASSERT_TRUE(saved.deletePage(0)) << message();
    EXPECT_EQ(saved.getNumPages(), 1);
    // Callers count pages from 0, and the message says how.
    EXPECT_FALSE(saved.deletePage(1));
    EXPECT_EQ(message().substr(message().find(']') + 2),
              "invalid page number 1: the document's pages are numbered from 0 to 0\n");
    TempFile after;
    ASSERT_TRUE(saved.saveAs(after.path(), nullptr, 0)) << message();
    if (havePeer("pdfinfo")) {
        const PeerResult info = runPeer("pdfinfo " + after.path());
        EXPECT_NE(info.output.find("Pages:           1\n"), std::string::npos) << info.output;
    }

    Pdf none;
    EXPECT_FALSE(none.deletePage(0));
    EXPECT_NE(message().find("no PDF file loaded"), std::string::npos);
}

// A signed document is saved only as an incremental update, which writes the page tree's root as it
// stands: when that root is a page, an added page would be lost to every reader, so it is refused.
TEST(Facade, AddPageToASignedDocumentWhoseRootIsAPage)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>");
    b.obj(2, "<< /Type /Page /MediaBox [0 0 100 100] >>");
    b.obj(4, "<< /Fields [5 0 R] >>");
    b.obj(5, "<< /FT /Sig /T (S) /V 6 0 R >>");
    b.obj(6, "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>");
    b.startxref(b.xref({1, 2, 4, 5, 6}, "<< /Size 7 /Root 1 0 R >>"));
    TempFile in, out;
    in.write(b.bytes);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(in.path(), nullptr)) << message();
    ASSERT_EQ(pdf.getNumPages(), 1);
    EXPECT_FALSE(pdf.addPage(100, 100, nullptr, 0));
    EXPECT_NE(message().find("the page tree's root is a page"), std::string::npos) << message();
    EXPECT_EQ(pdf.getNumPages(), 1);
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << message();
    Pdf saved;
    ASSERT_TRUE(saved.open(out.path(), nullptr)) << message();
    EXPECT_EQ(saved.getNumPages(), 1);
}

// A catalog whose /Pages names a page: an added page went into that page's /Kids, where no reader
// looks. An incremental update wrote one page of two, and so did a full save after an update (which
// writes the table as the update numbered it); a plain full save wrote a page with /Kids. Each
// reported success. The page now gets a /Pages node over it, whatever the saves that follow.
TEST(Facade, AddPageToARootThatIsNoPagesNode)
{
    struct Root {
        const char* what;
        const char* value;
        std::vector<int> objects;
    };
    const Root roots[] = {
        {"root is a page", "<< /Type /Page /MediaBox [0 0 100 100] >>", {1, 2}},
        {"root without /Type", "<< /Kids [3 0 R] /Count 1 >>", {1, 2, 3}},
        {"a /Pages root", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", {1, 2, 3}},
    };
    struct Saves {
        const char* what;
        bool updateFirst;
        int lastFlags;
    };
    const Saves sequences[] = {
        {"full save", false, 0},
        {"update", false, Pdf::Incremental},
        {"update, add, full save", true, 0},
        {"update, add, update", true, Pdf::Incremental},
    };
    const std::string content = "BT /F1 12 Tf 10 10 Td (added) Tj ET";
    for (const Root& r : roots)
        for (const Saves& saves : sequences) {
            SCOPED_TRACE(std::string(r.what) + ", " + saves.what);
            PdfBuild b;
            b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
            b.obj(2, r.value);
            b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
            b.startxref(b.xref(r.objects, "<< /Size 4 /Root 1 0 R >>"));
            TempFile in, update, out;
            in.write(b.bytes);
            Pdf pdf;
            ASSERT_TRUE(pdf.open(in.path(), nullptr)) << message();
            ASSERT_EQ(pdf.getNumPages(), 1);
            if (saves.updateFirst) {
                ASSERT_TRUE(pdf.saveAs(update.path(), nullptr, Pdf::Incremental)) << message();
            }
            ASSERT_TRUE(pdf.addPage(300, 200, content.data(), static_cast<int>(content.size()))) << message();
            ASSERT_EQ(pdf.getNumPages(), 2);
            ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, saves.lastFlags)) << message();
            Pdf saved;
            ASSERT_TRUE(saved.open(out.path(), nullptr)) << message();
            EXPECT_EQ(saved.getNumPages(), 2);
            if (havePeer("qpdf")) {
                EXPECT_EQ(runPeer("qpdf --show-npages " + out.path()).output, "2\n");
                const PeerResult check = runPeer("qpdf --check " + out.path());
                EXPECT_EQ(check.exitCode, 0) << check.output;
            }
        }

    // A page that cannot be added (its number is past the limit, the node's is not) leaves the
    // catalog naming the page as before.
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, roots[0].value);
    b.startxref(b.xref({1, 2}, "<< /Size 3 /Root 1 0 R >>"));
    TempFile in, out;
    in.write(b.bytes);
    Pdf pdf;
    InputLimits limits;
    limits.maxObjectNumber = 3;
    pdf.setLimits(limits);
    ASSERT_TRUE(pdf.open(in.path(), nullptr)) << message();
    EXPECT_FALSE(pdf.addPage(300, 200, content.data(), static_cast<int>(content.size())));
    EXPECT_NE(message().find("out of range"), std::string::npos) << message();
    EXPECT_EQ(pdf.getNumPages(), 1);
    EXPECT_EQ(pdf.document()->pages, 2);
    EXPECT_EQ(pdf.document()->objects.getRefNumber(1, "/Pages"), 2);
    EXPECT_EQ(pdf.document()->objects.get(3), nullptr);
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::Incremental)) << message();
    Pdf saved;
    ASSERT_TRUE(saved.open(out.path(), nullptr)) << message();
    EXPECT_EQ(saved.getNumPages(), 1);
}

// Deleting page after page stops at the last one: a page-less file is one that poppler and MuPDF
// refuse. The refusal is the facade's error message, and the next save writes the document as it
// was before the refused call.
TEST(Facade, DeletingEveryPageKeepsTheLast)
{
    struct Case {
        const char* what;
        bool saveFirst; // the document was saved (and renumbered) before the deletions
    };
    for (const Case& c : {Case{"as loaded", false}, Case{"after a save", true}}) {
        SCOPED_TRACE(c.what);
        PdfBuild b;
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
        b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
        b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
        b.obj(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>");
        b.startxref(b.xref({1, 2, 3, 4, 5}, "<< /Size 6 /Root 1 0 R >>"));
        TempFile in, before, out;
        in.write(b.bytes);
        Pdf pdf;
        ASSERT_TRUE(pdf.open(in.path(), nullptr));
        if (c.saveFirst) {
            ASSERT_TRUE(pdf.saveAs(before.path(), nullptr, 0)) << message();
        }

        int deleted = 0;
        while (pdf.deletePage(0))
            ++deleted;
        EXPECT_EQ(deleted, 2);
        EXPECT_NE(message().find("cannot delete the last page"), std::string::npos) << message();
        EXPECT_EQ(pdf.getNumPages(), 1);

        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, getenv("INCR") ? Pdf::Incremental : 0)) << message();
        Pdf saved;
        ASSERT_TRUE(saved.open(out.path(), nullptr)) << message();
        ASSERT_EQ(saved.getNumPages(), 1);
        EXPECT_EQ(saved.document()->pageList[0]->width, 300);
        if (havePeer("qpdf")) {
            const PeerResult check = runPeer("qpdf --check '" + out.path() + "'");
            EXPECT_EQ(check.exitCode, 0) << check.output;
        }
        if (havePeer("pdfinfo")) {
            const PeerResult info = runPeer("pdfinfo '" + out.path() + "'");
            EXPECT_EQ(info.exitCode, 0) << info.output;
            EXPECT_NE(info.output.find("Pages:           1\n"), std::string::npos) << info.output;
            EXPECT_NE(info.output.find("Page size:       300 x 300 pts"), std::string::npos) << info.output;
        }
    }
}

// The font look of a save only decides whether the header must say 1.6 (OpenType font files): a
// /Font entry that is no font must not stop the save of a file below 1.6, nor of what that save wrote
// (a dangling font reference comes out as null).
TEST(Facade, SaveOfAnOlderFileWithFontEntriesThatAreNoFonts)
{
    struct Case {
        const char* what;
        const char* font; // the page's /Resources /Font value
        const char* header;
    };
    const Case cases[] = {
        {"null entry", "<< /F1 null >>", "%PDF-1.4\n"},
        {"number entry", "<< /F1 5 >>", "%PDF-1.4\n"},
        {"/Font itself null", "null", "%PDF-1.4\n"},
        {"dangling reference", "<< /F1 9 0 R >>", "%PDF-1.4\n"},
        {"OpenType font after a null entry", "<< /F0 null /F1 5 0 R >>", "%PDF-1.6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuild b("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
        b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.obj(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /Font ") +
                     c.font + " >> >>");
        b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Demo /FontDescriptor 6 0 R >>");
        b.obj(6, "<< /Type /FontDescriptor /FontName /Demo /FontFile3 7 0 R >>");
        b.stream(7, "<< /Subtype /OpenType >>", "not a real font");
        b.startxref(b.xref({1, 2, 3, 5, 6, 7}, "<< /Size 8 /Root 1 0 R >>"));
        TempFile in, first, second;
        in.write(b.bytes);

        Pdf pdf;
        ASSERT_TRUE(pdf.open(in.path(), nullptr)) << message();
        ASSERT_TRUE(pdf.saveAs(first.path(), nullptr, 0)) << message();
        EXPECT_EQ(fileText(first.path()).substr(0, 9), c.header);
        Pdf again;
        ASSERT_TRUE(again.open(first.path(), nullptr)) << message();
        ASSERT_TRUE(again.saveAs(second.path(), nullptr, 0)) << message();
        EXPECT_EQ(fileText(second.path()).substr(0, 9), c.header);
        if (havePeer("qpdf")) {
            for (const TempFile* out : {&first, &second}) {
                const PeerResult check = runPeer("qpdf --check '" + out->path() + "'");
                EXPECT_EQ(check.exitCode, 0) << check.output;
            }
        }
    }
}

TEST(Facade, ArePdfsMaybeEqual)
{
    TempFile a, b, c;
    a.write(twoPageFile());
    b.write(twoPageFile());
    PdfBuild one;
    one.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    one.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    one.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    one.startxref(one.xref({1, 2, 3}, "<< /Size 4 /Root 1 0 R >>"));
    c.write(one.bytes);
    Pdf pdf;
    EXPECT_TRUE(pdf.arePdfsMaybeEqual(toWide(a.path()), toWide(b.path())));
    EXPECT_FALSE(pdf.arePdfsMaybeEqual(toWide(a.path()), toWide(c.path())));
    EXPECT_FALSE(pdf.arePdfsMaybeEqual(toWide(a.path()), u"/nonexistent.pdf"));
}
