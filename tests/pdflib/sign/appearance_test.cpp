// The visible signature's appearance on its own: the column layout, the text block with its date,
// the form, picture and font objects it adds, and the three-number arrays of an annotation.
#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/sigannot.h"
#include "pdflib/sign/sigappearance.h"
#include "pdflib/sign/signaturerequest.h"
#include "support/exmessage.h"
#include "support/timezone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the path of a picture under the test data's image folder.
std::string fixture(const char* name) { return std::string(RQ_TEST_DATA) + "/image/" + name; }

TEST(SignatureAppearance, ColumnsShareTheBox)
{
    // Each row holds the inputs to layoutAppearance, then the widths, offsets and height expected
    // back; `imageWidth` is the input width, while `laidImageWidth` is what the call leaves in the
    // same field.
    const struct {
        const char* what;
        bool name, text, image, background;
        int imageWidth; // the picture's width at the box height
        float aspect;
        int nameWidth, textWidth, textX, imageX, laidImageWidth, height;
    } rows[] = {
        {"image, name and text: image at most 80%", true, true, true, false, 400, 4.0f, 20, 20, 180, 20, 160, 40},
        {"image alone takes the box, height from its aspect", false, false, true, false, 400, 2.0f, 0, 0, 200, 0, 200, 100},
        {"narrow image alone still takes the box", false, false, true, false, 83, 2.5f, 0, 0, 200, 0, 200, 80},
        {"narrow image keeps its width", false, true, true, false, 50, 1.0f, 0, 150, 50, 0, 50, 50},
        {"name and text halve the box", true, true, false, false, 0, 1.0f, 100, 100, 100, 100, 0, 50},
        {"name alone", true, false, false, false, 0, 1.0f, 200, 0, 200, 200, 0, 50},
        {"image behind name and text", true, true, true, true, 400, 4.0f, 100, 100, 100, 0, 400, 50},
        {"one pixel wide image", false, true, true, false, 1, 0.02f, 0, 199, 1, 0, 1, 50},
        {"picture under a point wide keeps the box", false, true, true, false, 0, 0.01f, 0, 199, 1, 0, 1, 50},
    };
    // Traced for the first row: the 400-wide picture is held to 80% of 200, which is 160. Name and
    // text halve the remaining 40 to 20 each, so the text starts at 20 + 160 = 180. The height
    // becomes 160 / 4.0 = 40.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        AppearanceLayout l;
        l.boxWidth = 200;
        l.height = 50;
        l.hasName = r.name;
        l.hasText = r.text;
        l.hasImage = r.image;
        l.imageAsBackground = r.background;
        l.imageWidth = r.imageWidth;
        l.aspect = r.aspect;
        // layoutAppearance rewrites the struct in place: `imageWidth` and `height` are inputs and
        // results at once, which is why they are set here and read back below.
        layoutAppearance(l);
        EXPECT_EQ(l.nameWidth, r.nameWidth);
        EXPECT_EQ(l.textWidth, r.textWidth);
        EXPECT_EQ(l.textX, r.textX);
        EXPECT_EQ(l.imageX, r.imageX);
        EXPECT_EQ(l.imageWidth, r.laidImageWidth);
        EXPECT_EQ(l.height, r.height);
    }
}

TEST(SignatureAppearance, TextBlockFollowsTheFlags)
{
    TimeZone utc("UTC");
    const FixedSeams seams(1781262548, 0, 1); // 2026-06-12 11:09:08 UTC
    // The rows show reason lines before location lines whatever their bit values. 0x10 gives the
    // date and time lines that 0x40 and 0x80 give one by one, and 0x20 alone adds no line.
    const struct {
        uint16_t flags;
        const char16_t* expected;
    } rows[] = {
        {0x01 | 0x02, u"Ada\nCN=Ada\n"},
        {0x08 | 0x04, u"why\nwhere\n"},
        {0x40, u"2026.06.12\n"},
        {0x80, u"11:09:08-00'00'\n"},
        {0x10, u"2026.06.12\n11:09:08-00'00'\n"},
        {0x20, u""},
    };
    for (const auto& r : rows) {
        SignatureRequest request;
        request.sigTextFlags = r.flags;
        request.reason = u"why";
        request.location = u"where";
        EXPECT_EQ(buildSignatureText(request, u"Ada", u"CN=Ada"), r.expected) << r.flags;
    }
    // Flags for reason and location give nothing when both fields are empty, so a flag alone never
    // makes a blank line.
    SignatureRequest empty;
    empty.sigTextFlags = 0x04 | 0x08;
    EXPECT_EQ(buildSignatureText(empty, u"Ada", u"CN=Ada"), u"");
}

TEST(SignatureAppearance, RotationMatrixIsExactForQuarterTurns)
{
    using M = std::array<float, 6>;
    // EXPECT_EQ compares the floats exactly, so each quarter turn must yield exact 0 and ±1
    // entries with no translation.
    EXPECT_EQ(appearanceRotation(0), (M{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(appearanceRotation(90), (M{0, 1, -1, 0, 0, 0}));
    EXPECT_EQ(appearanceRotation(180), (M{-1, 0, 0, -1, 0, 0}));
    EXPECT_EQ(appearanceRotation(270), (M{0, -1, 1, 0, 0, 0}));
}

class VisibleWidget : public ::testing::Test {
protected:
    // A 612 by 792 page with a 200 by 50 signature rectangle; the flags ask for the name, the
    // reason and 0x20, with a reason holding parentheses that must be escaped when drawn.
    void SetUp() override
    {
        ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0));
        request.visible = true;
        request.x1 = 100, request.y1 = 100, request.x2 = 300, request.y2 = 150;
        request.sigTextFlags = 0x01 | 0x08 | 0x20;
        request.reason = u"(approved)";
    }
    PdfMem& doc() { return *pdf.document(); }
    // The decoded text is copied before the stream is released, so the returned string does not
    // depend on the decoded buffer.
    std::string content(int stream)
    {
        MemBuffer* decoded = doc().getDecodedStream(stream);
        std::string text(decoded->view());
        doc().releaseDecodedStream(stream);
        return text;
    }
    // Joins an array's items with spaces, writing reals through toStdString and integers as plain
    // numbers. The expected strings therefore show which entries are reals ("1.000") and which are
    // integers ("1"); a missing array gives "".
    std::string written(const Tok* t)
    {
        std::string s;
        for (int i = 0; t && i < t->count(); ++i) {
            if (i)
                s += ' ';
            s += t->item(i)->isReal ? t->item(i)->toStdString() : std::to_string(t->item(i)->intValue);
        }
        return s;
    }
    Pdf pdf;
    SignatureRequest request;
};

TEST_F(VisibleWidget, AppearanceDrawsPictureNameAndTextInAnEmbeddedFont)
{
    request.imageFile = toWide(fixture("bmp24.bmp"));
    // The third argument is 0 here, so no earlier font is named for replacement.
    auto annot = SigAnnot::build(doc(), 0, 0, request, nullptr);
    PdfObjects& objects = doc().objects;
    const Tok* apDict = objects.getValue(annot->objectNumber())->get("/AP");
    ASSERT_TRUE(apDict && apDict->get("/N"));
    const int form = apDict->get("/N")->intValue;
    EXPECT_EQ(form, annot->appearanceObjectNumber());
    const Tok* f = objects.getValue(form);
    EXPECT_EQ(written(f->get("/BBox")), "0.000 0.000 200.000 50.000");
    EXPECT_EQ(written(f->get("/Matrix")), "1.000 0.000 0.000 1.000 0.000 0.000");
    const Tok* resources = f->get("/Resources");
    ASSERT_TRUE(resources);
    const std::string imageKey = "/SigIm" + std::to_string(annot->imageObjectNumber());
    ASSERT_TRUE(resources->get("/XObject") && resources->get("/XObject")->get(imageKey));
    EXPECT_EQ(resources->get("/XObject")->get(imageKey)->intValue, annot->imageObjectNumber());
    const int font = resources->get("/Font")->get("/SigFont")->intValue;
    EXPECT_EQ(font, annot->fontObjectNumber());

    // 5 x 3 pixels at the box height of 50: 83 points wide, so the image fits in its 80%; name
    // and text share the remaining 117 points. The picture hangs from the top of the box.
    const std::string drawn = content(form);
    // The name column ends where the picture starts, at 58, and the text starts after the 83-point
    // picture, at 58 + 83 = 141.
    EXPECT_NE(drawn.find("BT ET\nq\n83 0 0 49 58 1 cm\n" + imageKey + " Do\nQ\n"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("BT /SigFont 16 Tf 0 50 Td 16 TL T* "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("BT /SigFont 8 Tf 141 50 Td 8 TL T* "), std::string::npos) << drawn;
    // Parentheses in the reason are backslash-escaped inside the PDF string literal.
    EXPECT_NE(drawn.find("(\\(approved\\)) Tj T*"), std::string::npos) << drawn;

    const Tok* fontDict = objects.getValue(font);
    EXPECT_TRUE(fontDict->get("/Subtype")->isName("/TrueType"));
    EXPECT_TRUE(fontDict->get("/BaseFont")->isName("/" + SigFont().fontName()));
    EXPECT_EQ(fontDict->get("/Widths")->count(), 224);
    const int descriptor = objects.getRefNumber(font, "/FontDescriptor");
    const int file = objects.getRefNumber(descriptor, "/FontFile2");
    const auto* fontFile = dynamic_cast<const StreamDict*>(objects.get(file));
    ASSERT_NE(fontFile, nullptr);
    // /Length1 must match the byte count of the embedded font file stream.
    EXPECT_EQ(objects.getValue(file)->get("/Length1")->intValue, fontFile->bytes.size());

    // A second build replaces the font of the first: one font object stays.
    auto again = SigAnnot::build(doc(), 0, font, request, nullptr);
    EXPECT_NE(again->fontObjectNumber(), font);
    EXPECT_EQ(objects.get(font), nullptr);
    EXPECT_EQ(objects.get(descriptor), nullptr);
    EXPECT_EQ(objects.get(file), nullptr);
}

TEST_F(VisibleWidget, TurnedPageSwapsTheBoxAndRotatesTheForm)
{
    // With /Rotate 270 the box's width and height swap, and the form's /Matrix equals
    // appearanceRotation(270).
    doc().pageList[0]->value->addInteger("/Rotate", 270);
    request.sigTextFlags = 0x08;
    auto annot = SigAnnot::build(doc(), 0, 0, request, nullptr);
    const Tok* f = doc().objects.getValue(annot->appearanceObjectNumber());
    EXPECT_EQ(written(f->get("/BBox")), "0.000 0.000 50.000 200.000");
    EXPECT_EQ(written(f->get("/Matrix")), "0.000 -1.000 1.000 0.000 0.000 0.000");
}

TEST_F(VisibleWidget, PictureThatDoesNotLoadFailsAVisibleSignatureOnly)
{
    request.imageFile = u"/no/such/picture.bmp";
    // The object count after the throw equals the count before it, so a failed build leaves no
    // objects behind.
    const int before = doc().objects.count();
    EXPECT_EQ(messageOf([&] { SigAnnot::build(doc(), 0, 0, request, nullptr); }),
              "Image file not loaded : /no/such/picture.bmp");
    EXPECT_EQ(doc().objects.count(), before);
    // An invisible signature does not load the picture at all, so the same bad path builds a
    // widget with no /AP.
    request.visible = false;
    auto annot = SigAnnot::build(doc(), 0, 0, request, nullptr);
    EXPECT_EQ(doc().objects.getValue(annot->objectNumber())->get("/AP"), nullptr);
}

TEST_F(VisibleWidget, RectangleBeyondAnyPageIsHeldToThePageLimit)
{
    // A huge x2 does not carry into the form; the box width comes out at 14400.
    request.x2 = 1e300;
    request.sigTextFlags = 0x08;
    auto annot = SigAnnot::build(doc(), 0, 0, request, nullptr);
    const Tok* f = doc().objects.getValue(annot->appearanceObjectNumber());
    EXPECT_EQ(written(f->get("/BBox")), "0.000 0.000 14400.000 50.000");
}

TEST_F(VisibleWidget, FlagsWithoutTextDrawNoFont)
{
    request.sigTextFlags = 0x04; // a location line, but no location
    // With no text to draw, no font is made: the font number passed in (7) comes back unchanged,
    // and the resources hold no /Font.
    auto annot = SigAnnot::build(doc(), 0, 7, request, nullptr);
    EXPECT_EQ(annot->fontObjectNumber(), 7);
    const Tok* f = doc().objects.getValue(annot->appearanceObjectNumber());
    EXPECT_EQ(f->get("/Resources")->get("/Font"), nullptr);
}

TEST_F(VisibleWidget, SetNumberArray3KeepsNumbersEqualAtTheirWrittenPrecision)
{
    // Each existing number is compared at its own written precision: 1.4 equals the integer 1, and
    // 0.2501 equals 0.25. Only entries that differ are rewritten, as three-decimal reals, and /C
    // is flagged modified only when some entry changed, the array was missing, or its length was
    // wrong.
    const struct {
        const char* what;
        const char* existing; // the array as the file holds it, "" for none
        double values[3];
        const char* expected;
        bool modified;
    } rows[] = {
        {"no array: a new one", "", {1, 2, 3}, "1.000 2.000 3.000", true},
        {"equal within precision", "[0.5 1 0.25]", {0.501, 1.4, 0.2501}, "0.5 1 0.25", false},
        {"differs beyond precision", "[0.5 1 0.25]", {0.6, 2, 0.25}, "0.600 2.000 0.25", true},
        {"short array grows", "[1]", {1, 0, 0}, "1 0.000 0.000", true},
        {"long array is cut", "[1 0 0 9]", {1, 0, 0}, "1 0 0", true},
        {"not numbers are replaced", "[/a 0 0]", {1, 0, 0}, "1.000 0 0", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A minimal file held in memory whose object 3 is a widget; it carries /C only when the
        // row gives an existing array.
        std::string file = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
                           "/Kids [] /Count 0 >>\nendobj\n3 0 obj\n<< /Subtype /Widget " +
                           std::string(*r.existing ? "/C " : "") + r.existing + " >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n";
        int status = 0;
        PdfMem loaded(file.data(), static_cast<int>(file.size()), &status);
        // The flag is cleared after loading, so the check below sees only what setNumberArray3
        // did.
        loaded.objects.get(3)->modified = false;
        Annotation annotation(loaded, 3);
        annotation.setNumberArray3(r.values, "/C");
        EXPECT_EQ(written(loaded.objects.getValue(3)->get("/C")), r.expected);
        EXPECT_EQ(loaded.objects.get(3)->modified, r.modified);
    }
    PdfMem empty;
    // Object 40 does not exist in an empty document, so setNumberArray3 throws.
    Annotation missing(empty, 40);
    const double v[3] = {0, 0, 0};
    EXPECT_EQ(messageOf([&] { missing.setNumberArray3(v, "/C"); }), "invalid ob num");
}

} // namespace
