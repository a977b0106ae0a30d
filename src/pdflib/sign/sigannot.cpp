/*
 * Adds a signature widget to a PDF page and, if asked, draws its appearance. build takes the
 * document lock, picks the page and creates the widget object. It links the widget into the page's
 * /Annots, gives it a field name unused by the form and a rectangle from the request, and points
 * /V and /P at the signature and the page. buildAppearance then reads that /Rect back and lays out
 * the text, name and picture. It writes them into a form XObject turned to match the page's
 * /Rotate and hangs that under /AP /N with its image and font resources.
 */
#include "pdflib/sign/sigannot.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/font/measurefont.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/font/textformatter.h"
#include "pdflib/image/imagexobject.h"
#include "pdflib/image/picturefile.h"
#include "pdflib/read/xobjectdict.h"
#include "pdflib/sign/sigappearance.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/doclock.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/signaturerequest.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kStem = "sigannot";

// The /T of every field of the form, nested fields included (a visited set ends loops).
void collectFieldNames(PdfObjects& objects, const Tok* fields, std::vector<std::u16string>& names,
                       std::vector<int>& seen, int depth)
{
    // A reference is followed once, so /Fields may be given directly or indirectly.
    if (fields && fields->kind == TokRef)
        fields = objects.getValue(fields->intValue);
    // A depth over 32 stops the walk even where every reference is new.
    if (!fields || fields->kind != TokArray || depth > 32)
        return;
    for (int i = 0; i < fields->count(); ++i) {
        const Tok* item = fields->item(i);
        // Only references are followed; seen spans the whole walk, so a shared kid or a loop back
        // up is visited once.
        if (!item || item->kind != TokRef || std::find(seen.begin(), seen.end(), item->intValue) != seen.end())
            continue;
        seen.push_back(item->intValue);
        const Tok* field = objects.getValue(item->intValue);
        if (!field || field->kind != TokDict)
            continue;
        if (const Tok* t = field->get("/T"); t && t->kind == TokString)
            names.push_back(PdfString::toWide(t->textView()));
        // Only each field's own /T is collected, not names joined with its parents.
        collectFieldNames(objects, field->get("/Kids"), names, seen, depth + 1);
    }
}

// The largest page side readers accept, in points: a side of a box beyond it means nothing on a page.
constexpr double kMaxBoxSide = 14400;

// A side of the appearance box in whole points. The rectangle comes from the caller as it is, so a
// side that is not a number or lies beyond any page is held to the range an int and a page can take.
int boxSide(double a, double b)
{
    const double side = std::fabs(a - b);
    // Example: 0 and 20000 give 14400, -10 and 90 give 100, and NaN gives 0; infinity is capped to
    // 14400 by min.
    return std::isnan(side) ? 0 : static_cast<int>(std::min(side, kMaxBoxSide));
}

// The page's /Rotate in whole degrees within one turn (readers take it modulo 360).
int pageRotation(PageDict& page, const PdfObjects& objects)
{
    const Tok* r = page.value->get("/Rotate");
    if (r && r->kind == TokRef)
        r = objects.getValue(r->intValue);
    if (!r || r->kind != TokNumber)
        return 0;
    // Example: -90 gives 270, 450 gives 90, and 89.6 rounds to 90.
    const double degrees = std::fmod(std::round(r->getReal()), 360.0);
    return static_cast<int>(degrees < 0 ? degrees + 360 : degrees);
}

} // namespace

std::u16string makeSignatureFieldName(const std::u16string& signerName, const std::vector<std::u16string>& taken)
{
    std::u16string name = signerName;
    // A dot separates the parts of a full field name, so it cannot stand inside one.
    std::replace(name.begin(), name.end(), u'.', u'_');
    for (;;) {
        uint32_t r = 0;
        fillRandom(&r, sizeof r);
        // A random number from 0 to 32767 is appended and redrawn while the result is already
        // taken; for example, signer "A.B" may give "SigA_B1234".
        const std::u16string candidate = u"Sig" + name + toWide(std::to_string(r & 0x7FFF));
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
            return candidate;
    }
}

void computeSigRect(const SignatureRequest& request, Tok& widget, double pageWidth, double pageHeight)
{
    if (request.position.empty()) {
        // Without a position, the request holds the two corners as given.
        widget.setRect("/Rect", request.x1, request.y1, request.x2, request.y2);
        return;
    }
    const std::string keyword = asciiLower(toNarrow(request.position));
    // With a position, x2 and y2 are the width and height. Example: center on a 612 by 792 page
    // with w 200 and h 50 gives 206 371 406 421. An unknown keyword keeps the box at the
    // bottom-left corner.
    const double w = request.x2, h = request.y2;
    double left = 0, bottom = 0;
    if (keyword == "topleft")
        bottom = pageHeight - h;
    else if (keyword == "topright")
        left = pageWidth - w, bottom = pageHeight - h;
    else if (keyword == "bottomright")
        left = pageWidth - w;
    else if (keyword == "center")
        left = (pageWidth - w) / 2, bottom = (pageHeight - h) / 2;
    else if (keyword == "centerleft")
        bottom = (pageHeight - h) / 2;
    else if (keyword == "centerright")
        left = pageWidth - w, bottom = (pageHeight - h) / 2;
    else if (keyword == "centertop")
        left = (pageWidth - w) / 2, bottom = pageHeight - h;
    else if (keyword == "centerbottom")
        left = (pageWidth - w) / 2;
    widget.setRect("/Rect", left, bottom, left + w, bottom + h);
}

SigAnnot::SigAnnot(PdfMem& document, int objectNumber) noexcept : Annotation(document, objectNumber) {}
SigAnnot::~SigAnnot() = default;

int SigAnnot::build(PdfMem& document, int signatureObjectNumber, const SignatureRequest& request,
                    const Certificate* certificate)
{
    // Font object 0 is passed, and only the widget's object number is returned.
    return build(document, signatureObjectNumber, 0, request, certificate)->objectNumber();
}

std::unique_ptr<SigAnnot> SigAnnot::build(PdfMem& document, int signatureObjectNumber, int fontObjectNumber,
                                          const SignatureRequest& request, const Certificate* certificate)
{
    DocLock lock(document.lock);
    const int pages = document.pageList.count();
    if (pages == 0)
        throw Ex(kStem, 273, "invalid pagenum");
    int p = request.page;
    // -1 or a page past the end picks the last page; 0 and other values below 1 fall to the first
    // page through the max below.
    if (p == -1 || p > pages)
        p = pages;
    int pageIndex = std::max(p - 1, 0);
    PageDict* page = document.pageList[pageIndex];
    // A missing page entry falls back to the first page.
    if (!page)
        page = document.pageList[pageIndex = 0];
    if (!page)
        throw Ex(kStem, 273, "invalid pagenum");

    std::unique_ptr<PictureFile> picture;
    if (request.visible && !request.imageFile.empty())
        picture = loadSignaturePicture(request.imageFile, document.limits());

    // Inherited attributes come first, so a /Rotate or a box set on a parent Pages node counts
    // below.
    page->addInheritedPageAttributes();
    page->readBoxes();
    const int rotation = pageRotation(*page, document.objects);

    PdfObject* widget = document.newObject();
    const int widgetNumber = widget->objectNumber;
    addToPageAnnots(document.objects, page->objectNumber, widgetNumber);
    auto annot = std::make_unique<SigAnnot>(document, widgetNumber);
    annot->pageIndex_ = pageIndex;
    annot->fontObjectNumber_ = fontObjectNumber;

    Tok* dict = widget->value.get();
    dict->addName("/Type", "/Annot");
    dict->addName("/Subtype", "/Widget");
    // 4 is the Print flag, so the widget is printed with the page.
    dict->addInteger("/F", 4);
    dict->addName("/FT", "/Sig");
    const std::u16string name = certificate ? certificate->getName() : u"serverSig";
    std::vector<std::u16string> taken;
    std::vector<int> seen;
    // Names of existing fields are gathered so the new /T differs from all of them; without a
    // catalog or /AcroForm, nothing is taken.
    if (const Tok* root = document.objects.getValue(document.catalog)) {
        const Tok* form = root->get("/AcroForm");
        if (form && form->kind == TokRef)
            form = document.objects.getValue(form->intValue);
        if (form && form->kind == TokDict)
            collectFieldNames(document.objects, form->get("/Fields"), taken, seen, 0);
    }
    dict->add("/T", Tok::newTextString(makeSignatureFieldName(name, taken)));
    computeSigRect(request, *dict, page->width, page->height);
    // 0 means no signature object, so /V is left out.
    if (signatureObjectNumber != 0)
        document.objects.setRef(widget, dict, "/V", signatureObjectNumber);
    document.objects.setRef(widget, dict, "/P", page->objectNumber);
    widget->modified = true;

    if (request.visible)
        annot->buildAppearance(request, certificate, picture.get(), rotation);
    return annot;
}

void SigAnnot::buildAppearance(const SignatureRequest& request, const Certificate* certificate,
                               const PictureFile* picture, int rotation)
{
    PdfMem& document = document_;
    PdfObjects& objects = document.objects;
    Vector<double> rect;
    // The rectangle is read back from the widget, so it is the one computeSigRect wrote.
    if (!objects.readNumberArray(objects.getValue(objectNumber_), "/Rect", rect) || rect.count() != 4)
        throw Ex(kStem, __LINE__, "no /Rect");
    const double x1 = rect[0], y1 = rect[1], x2 = rect[2], y2 = rect[3];

    AppearanceLayout layout;
    layout.boxWidth = boxSide(x1, x2);
    layout.height = boxSide(y1, y2);
    // On a page turned a quarter, the box's sides trade places: a 200 by 50 rectangle is laid out
    // 50 wide and 200 high.
    if (rotation == 90 || rotation == 270)
        std::swap(layout.boxWidth, layout.height);
    layout.textOffsetX = request.textOffsetX;
    layout.textOffsetY = request.textOffsetY;
    layout.imageAsBackground = request.imageAsBackground == 1;

    const std::u16string name = certificate ? certificate->getName() : u"serverSig";
    const std::u16string text =
        buildSignatureText(request, name, certificate ? certificate->getDistinguishedName() : u"Server Sig");
    if (!text.empty()) {
        layout.hasText = true;
        // layoutAppearance runs again after each part is flagged, so each call sees every part
        // flagged so far.
        layoutAppearance(layout);
    }
    std::u16string nameText;
    if (request.sigTextFlags & kSigTextNameColumn)
        nameText = name;
    if (!nameText.empty()) {
        layout.hasName = true;
        layoutAppearance(layout);
    }

    MemBuffer content;
    std::string imageName;
    if (picture && picture->loaded()) {
        const auto [pixelWidth, pixelHeight] = picture->sizeInPixels();
        layout.hasImage = true;
        // Aspect is width over height: 400 by 200 pixels give 2, and in a box 50 high the picture
        // is then 100 wide.
        layout.aspect = static_cast<float>(pixelWidth) / static_cast<float>(pixelHeight);
        // The picture's width at the box height: on a turned page that is the rectangle's width,
        // not its height, or the picture would overflow the box it is drawn in.
        layout.imageWidth = static_cast<int>(static_cast<double>(layout.height) / pixelHeight * pixelWidth);
        layoutAppearance(layout);
        const ImageXObject& image = ImageXObject::fromPicture(document, *picture, layout.imageWidth);
        imageObjectNumber_ = image.objectNumber;
        imageName = formatString("/SigIm%d", imageObjectNumber_);
        content.write("BT ET\n");
        // A background picture is stretched over the whole box width, otherwise it is drawn at its
        // own width; both are drawn at the box height.
        image.emitDo(content, imageName, layout.imageAsBackground ? layout.boxWidth : layout.imageWidth,
                     layout.height, layout.imageX, layout.height);
    }

    // The size is held to 1 to 20 points, and the name column uses twice that.
    const int size = std::clamp(request.fontSize, 1, 20);
    sigFont_ = std::make_unique<SigFont>();
    auto drawBlock = [&](const std::u16string& block, int pointSize, int x, int width) {
        MeasureFont measure;
        // When the measuring font cannot be made, the formatter gets none.
        const bool measured = measure.create(pointSize);
        TextFormatter formatter(measured ? &measure : nullptr, sigFont_.get());
        formatter.setWidth(width);
        const std::string lines = formatter.formatLines(block);
        // Each block is its own text object starting textOffsetY below the box top, with leading
        // equal to the point size, so T* drops one line before the first.
        writef(content, "BT /SigFont %d Tf %d %d Td %d TL T* %s ET\n", pointSize, x,
               layout.height - layout.textOffsetY, pointSize, lines.c_str());
    };
    if (!nameText.empty())
        drawBlock(nameText, 2 * size, layout.textOffsetX, layout.nameWidth);
    if (!text.empty())
        drawBlock(text, size, layout.textX + layout.textOffsetX, layout.textWidth);
    // Write failures are checked only here, after all the content is written.
    if (content.failed())
        throw Ex(kStem, __LINE__, "out of memory for the appearance");

    const std::array<float, 6> m = appearanceRotation(rotation);
    // The number is taken first so the form can be put at it and named in /AP.
    const int formNumber = objects.nextNumber();
    const std::string_view bytes = content.view();
    // The matrix turns the form to match the page rotation, and the BBox is the laid-out box.
    auto form = std::make_unique<XObjectDict>(formNumber, Tok::newMatrix(m[0], m[1], m[2], m[3], m[4], m[5]),
                                              BBox{0, 0, static_cast<double>(layout.boxWidth),
                                                   static_cast<double>(layout.height)},
                                              bytes.data(), static_cast<int>(bytes.size()));
    PdfObject* stream = objects.put(formNumber, std::move(form));
    appearanceObjectNumber_ = formNumber;
    // The image goes into the form's resources under the same name its Do used.
    if (imageObjectNumber_ != 0)
        document.addXObjectResource(imageObjectNumber_, stream, imageName.c_str(), nullptr);

    PdfObject* widget = objects.get(objectNumber_);
    auto ap = std::make_unique<Tok>(TokDict);
    ap->addRef("/N", formNumber);
    // /N points at the form as the widget's normal appearance.
    objects.setValue(widget, widget->value.get(), "/AP", std::move(ap));

    // A font resource is added only when text or a name was drawn, and the number returned
    // replaces fontObjectNumber_.
    if (!nameText.empty() || !text.empty())
        fontObjectNumber_ = addFontResource(*stream, fontObjectNumber_, sigFont_.get());
}
