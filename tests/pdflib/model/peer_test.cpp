// Peers read what the value writer writes: text strings in both forms, names, reals and streams.
#include "pdflib/model/pdfobjects.h"
#include "support/peer.h"
#include "support/tables.h"
#include "support/testpdf.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

using namespace tb;

namespace {

// The value of a "Label:   value" line of pdfinfo's output.
std::string field(const std::string& output, const std::string& label)
{
    // A missing label returns "<missing>", so a failed EXPECT shows which label was absent.
    const size_t at = output.find(label + ":");
    if (at == std::string::npos)
        return "<missing>";
    // Skips the spaces after the colon; the value runs to the end of the line, or to the end of
    // the output if no newline follows.
    size_t begin = output.find_first_not_of(' ', at + label.size() + 1);
    return output.substr(begin, output.find('\n', begin) - begin);
}

} // namespace

TEST(PeersRead, TextStringsNamesAndStreams)
{
    // Skipped when any of the three peers is absent.
    if (!havePeer("pdfinfo") || !havePeer("pdftotext") || !havePeer("qpdf"))
        GTEST_SKIP() << "poppler-utils or qpdf not installed";
    PdfObjects table;
    addObject(table, 1, dict({{"/Type", name("/Catalog")}, {"/Pages", ref(2)}}));
    addObject(table, 2, dict({{"/Type", name("/Pages")}, {"/Kids", array({ref(3)})}, {"/Count", num(1)}}));
    Tok* page = dict({{"/Type", name("/Page")}, {"/Parent", ref(2)}, {"/Contents", ref(4)},
                      {"/Resources", dict({{"/Font", dict({{"/F#31", ref(5)}})}})}});
    // Fractional coordinates, checked below through the reported "Page size".
    page->setRect("/MediaBox", 0, 0, 200.5, 100.25);
    addObject(table, 3, page);
    table.put(4, StreamDict::fromData(4, "BT /F#31 12 Tf 10 50 Td (Hello \\(peer\\)) Tj ET", 0));
    addObject(table, 5, dict({{"/Type", name("/Font")}, {"/Subtype", name("/Type1")}, {"/BaseFont", name("/Helvetica")}}));
    Tok* info = dict({});
    // Holds non-ASCII letters, parentheses, a backslash and a surrogate pair, to test the writer's
    // escaping and its UTF-16 form.
    info->add("/Title", Tok::newTextString(u"Gr\u00FC\u00DFe (1) \\ \xD83D\xDE00"));
    info->add("/Author", Tok::newTextString(u"Caf\u00E9 \u20AC"));
    addObject(table, 6, info);

    TempFile file;
    // Objects 1 and 6 are the catalog and the info dictionary built above.
    file.write(writeTestPdf(table, 1, 6));
    const PeerResult check = runPeer("qpdf --check " + file.path());
    EXPECT_EQ(check.exitCode, 0) << check.output;

    const PeerResult pdfinfo = runPeer("pdfinfo -enc UTF-8 " + file.path());
    // The peer must return the title and author as UTF-8, matching the UTF-16 input.
    EXPECT_EQ(field(pdfinfo.output, "Title"), "Gr\xC3\xBC\xC3\x9F" "e (1) \\ \xF0\x9F\x98\x80");
    EXPECT_EQ(field(pdfinfo.output, "Author"), "Caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(field(pdfinfo.output, "Page size"), "200.5 x 100.25 pts");

    const PeerResult text = runPeer("pdftotext " + file.path() + " -");
    // The escaped parentheses of the stream must come back as plain text.
    EXPECT_NE(text.output.find("Hello (peer)"), std::string::npos) << text.output;
}
