// A page drawn in the signature font's subset, checked by the PDF peers. The test writes the page's
// /Font resource itself, as the signature appearance will.
#include "pdflib/font/measurefont.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/font/textformatter.h"
#include "platform/font/fontlookup.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes a minimal PDF by hand: object() records each object's byte offset as it is appended, and
// finish() turns those offsets into a classic cross-reference table. Every slot from 1 up to the
// highest number is listed as in use, so numbers are expected to run from 1 without gaps.
class PdfBuilder {
public:
    void object(int number, const std::string& body)
    {
        // Growing the table to number + 1 keeps slot 0 free for the head entry of the free list
        // that finish() writes.
        if (offsets_.size() <= size_t(number))
            offsets_.resize(number + 1);
        offsets_[number] = out_.size();
        out_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    void stream(int number, const std::string& dict, const std::string& data)
    {
        // /Length counts the data bytes alone; the newline before endstream is not part of the
        // stream.
        object(number, "<<" + dict + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream");
    }
    std::string finish(int root)
    {
        const size_t xref = out_.size();
        // The subsection starts at object 0 and counts every slot, the free object 0 included, so
        // objects 1 to 7 give "0 8".
        out_ += "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < offsets_.size(); ++i) {
            char line[32];
            // Each entry is exactly 20 bytes: a ten-digit offset, generation 00000, the letter n,
            // then a blank and a newline.
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets_[i]);
            out_ += line;
        }
        out_ += "trailer\n<</Size " + std::to_string(offsets_.size()) + " /Root " + std::to_string(root) +
                " 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out_;
    }

private:
    // The second header line holds four bytes above 127, which tells readers the file carries
    // binary data.
    std::string out_ = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets_;
};

} // namespace

TEST(SignatureFontPage, PeersSeeAnEmbeddedTrueTypeSubset)
{
    // Each peer is an outside program; if any one is absent, the whole test is skipped rather than
    // failed.
    for (const char* peer : {"qpdf", "pdffonts", "pdftotext", "fc-match"})
        if (!havePeer(peer))
            GTEST_SKIP() << peer << " missing";

    MeasureFont measure;
    ASSERT_TRUE(measure.create(12));
    SigFont sig;
    TextFormatter formatter(&measure, &sig);
    formatter.setWidth(300);
    const std::string lines = formatter.formatLines(u"Signed by Zoë Müller\nReason: approval (final)");
    // The leading is set to 14 and a T* moves to the first line before the formatter's output,
    // whose lines each end with their own T*.
    const std::string content = "BT /SigFont 12 Tf 72 700 Td 14 TL T*" + lines + " ET\n";
    const std::vector<uint8_t> font = sig.embed();
    ASSERT_FALSE(font.empty());

    std::string widths;
    // One width for each code from 32 to 255, which is 224 entries, matching /FirstChar and
    // /LastChar below.
    for (int code = 32; code <= 255; ++code)
        widths += std::to_string(sig.getWidth(code)) + " ";
    const std::string base = "/" + sig.fontName();
    PdfBuilder pdf;
    pdf.object(1, "<</Type /Catalog /Pages 2 0 R>>");
    pdf.object(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    pdf.object(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                  " /Resources <</Font <</SigFont 5 0 R>>>>>>");
    pdf.stream(4, "", content);
    pdf.object(5, "<</Name /SigFont /Type /Font /Subtype /TrueType /BaseFont " + base +
                      " /FirstChar 32 /LastChar 255 /Widths [" + widths + "] /FontDescriptor 6 0 R>>");
    pdf.object(6, "<</Type /FontDescriptor /FontName " + base +
                      " /Flags 4 /ItalicAngle 0 /Ascent 905 /Descent 200 /CapHeight 728 /AvgWidth 441"
                      " /FontWeight 400 /XHeight 250 /Leading 33 /StemV 44 /FontBBox [-665 -210 2000 728]"
                      " /FontFile2 7 0 R>>");
    // No filter is applied, so /Length1 (the font program's length) equals the stream's own
    // length.
    pdf.stream(7, "/Length1 " + std::to_string(font.size()), std::string(font.begin(), font.end()));
    TempFile file;
    file.write(pdf.finish(1));

    PeerResult check = runPeer("qpdf --check '" + file.path() + "'");
    EXPECT_EQ(check.exitCode, 0) << check.output;

    PeerResult fonts = runPeer("pdffonts '" + file.path() + "'");
    ASSERT_EQ(fonts.exitCode, 0) << fonts.output;
    // name, type, encoding, embedded, subset, unicode map
    EXPECT_NE(fonts.output.find("AAALAA+Arial"), std::string::npos) << fonts.output;
    EXPECT_NE(fonts.output.find("TrueType"), std::string::npos) << fonts.output;
    // Needs two yes columns side by side in the pdffonts row.
    EXPECT_NE(fonts.output.find(" yes yes "), std::string::npos) << fonts.output;

    PeerResult text = runPeer("pdftotext -enc UTF-8 '" + file.path() + "' -");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    // The text is extracted as UTF-8, so the non-ASCII letters that went through the font's
    // encoding must map back to the same characters.
    EXPECT_NE(text.output.find("Signed by Zoë Müller"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Reason: approval (final)"), std::string::npos) << text.output;

    // The file embedded is the one fontconfig gives for Arial.
    auto match = findTrueTypeFont({"Arial", false, false});
    ASSERT_TRUE(match);
    PeerResult fc = runPeer("fc-match -f '%{file}' Arial");
    // With this format fc-match prints only the path, without a newline, so the whole output can
    // be compared with the path found.
    EXPECT_EQ(fc.output, match->path);
}
