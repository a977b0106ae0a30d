#include "pdflib/sign/sigannot.h"

#include "base/ex.h"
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
    if (fields && fields->kind == TokRef)
        fields = objects.getValue(fields->intValue);
    if (!fields || fields->kind != TokArray || depth > 32)
        return;
    for (int i = 0; i < fields->count(); ++i) {
        const Tok* item = fields->item(i);
        if (!item || item->kind != TokRef || std::find(seen.begin(), seen.end(), item->intValue) != seen.end())
            continue;
        seen.push_back(item->intValue);
        const Tok* field = objects.getValue(item->intValue);
        if (!field || field->kind != TokDict)
            continue;
        if (const Tok* t = field->get("/T"); t && t->kind == TokString)
            names.push_back(PdfString::toWide(t->textView()));
        collectFieldNames(objects, field->get("/Kids"), names, seen, depth + 1);
    }
}

} // namespace

std::u16string makeSignatureFieldName(const std::u16string& signerName, const std::vector<std::u16string>& taken)
{
    std::u16string name = signerName;
    std::replace(name.begin(), name.end(), u'.', u'_');
    for (;;) {
        uint32_t r = 0;
        fillRandom(&r, sizeof r);
        const std::u16string candidate = u"Sig" + name + toWide(std::to_string(r & 0x7FFF));
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
            return candidate;
    }
}

void computeSigRect(const SignatureRequest& request, Tok& widget, double pageWidth, double pageHeight)
{
    if (request.position.empty()) {
        widget.setRect("/Rect", request.x1, request.y1, request.x2, request.y2);
        return;
    }
    std::string keyword = toNarrow(request.position);
    std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return std::tolower(c); });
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

void addToPageAnnots(PdfObjects& objects, int page, int annotation)
{
    PdfObject* pageObject = page > 0 && page < objects.count() ? objects.get(page) : nullptr;
    if (!pageObject || !pageObject->value || pageObject->value->kind != TokDict)
        throw Ex("pdfobjects", 741, "invalid obnum");
    Tok* dict = pageObject->value.get();
    Tok* annots = dict->get("/Annots");
    if (!annots) {
        objects.setValue(pageObject, dict, "/Annots", Tok::arrayAddRef(nullptr, annotation));
        return;
    }
    if (annots->kind == TokRef) {
        const Tok* target = objects.getValue(annots->intValue);
        // A shared /Annots array stays as it is for whoever else refers to it: the page gets its own.
        TokPtr copy =
            target && target->kind == TokArray ? target->clone() : Tok::arrayAddRef(nullptr, annots->intValue);
        objects.setValue(pageObject, dict, "/Annots", std::move(copy));
        annots = dict->get("/Annots");
    }
    if (!annots || annots->kind != TokArray)
        throw Ex("annotation", 796, "expecting array");
    objects.appendRefToArray(page, "/Annots", annotation);
}

int SigAnnot::build(PdfMem& document, int signatureObjectNumber, const SignatureRequest& request,
                    const Certificate* certificate)
{
    DocLock lock(document.lock);
    const int pages = document.pageList.count();
    if (pages == 0)
        throw Ex(kStem, 273, "invalid pagenum");
    int p = request.page;
    if (p == -1 || p > pages)
        p = pages;
    PageDict* page = document.pageList[std::max(p - 1, 0)];
    if (!page)
        page = document.pageList[0];
    if (!page)
        throw Ex(kStem, 273, "invalid pagenum");
    page->readBoxes();

    PdfObject* widget = document.newObject();
    const int widgetNumber = widget->objectNumber;
    addToPageAnnots(document.objects, page->objectNumber, widgetNumber);

    Tok* dict = widget->value.get();
    dict->addName("/Type", "/Annot");
    dict->addName("/Subtype", "/Widget");
    dict->addInteger("/F", 4);
    dict->addName("/FT", "/Sig");
    const std::u16string name = certificate ? certificate->getName() : u"serverSig";
    std::vector<std::u16string> taken;
    std::vector<int> seen;
    if (const Tok* root = document.objects.getValue(document.catalog)) {
        const Tok* form = root->get("/AcroForm");
        if (form && form->kind == TokRef)
            form = document.objects.getValue(form->intValue);
        if (form && form->kind == TokDict)
            collectFieldNames(document.objects, form->get("/Fields"), taken, seen, 0);
    }
    dict->add("/T", Tok::newTextString(makeSignatureFieldName(name, taken)));
    computeSigRect(request, *dict, page->width, page->height);
    if (signatureObjectNumber != 0)
        document.objects.setRef(widget, dict, "/V", signatureObjectNumber);
    document.objects.setRef(widget, dict, "/P", page->objectNumber);
    widget->modified = true;
    return widgetNumber;
}
