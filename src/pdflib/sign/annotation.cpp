/*
 * Edits an annotation's surroundings in the document's object table: it appends the annotation to
 * a page's /Annots, builds the /SigFont resource of an appearance stream, and stores a
 * three-number array under a key. The font path either embeds a SigFont as a chain of font object,
 * descriptor and font file linked by references, or makes a plain Type1 Helvetica font. Before a
 * new SigFont is embedded, the earlier font is unlinked, together with any descriptor and file
 * that nothing else refers to. The number-array edit keeps items whose value matches within the
 * precision they were written with, and rebuilds the owner's reference lists around the edit. It
 * marks the owner modified only when something actually changed.
 */
#include "pdflib/sign/annotation.h"

#include "base/ex.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/read/pdfmem.h"

#include <cmath>

namespace {

// The precision a number was written with: 0.9 of its last decimal place, so that two texts of one
// value never count as different, and never finer than 0.00001.
double writtenPrecision(const Tok& number)
{
    // Example: an integer, or "2." with no digits after the dot, keeps 0.9; "2.50" has two digits
    // after the dot, which gives 0.009; seven digits would give 0.00000009, which is raised to
    // 0.00001.
    double precision = 0.9;
    if (number.isReal) {
        const std::string_view text = number.textView();
        if (const size_t dot = text.find('.'); dot != std::string_view::npos)
            for (size_t i = dot + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
                precision /= 10;
    }
    return std::max(precision, 0.00001);
}

// The font and the objects only it refers to (descriptor, font file) leave the document.
void discardFont(PdfObjects& objects, int fontObjectNumber)
{
    PdfObject* font = objects.get(fontObjectNumber);
    if (!font)
        return;
    // Both numbers are taken before the font is unlinked, because the loop below needs them after
    // the font itself has left; a descriptor of 0 means there is none, so no file is looked up.
    const int descriptor = objects.getRefNumber(fontObjectNumber, "/FontDescriptor");
    const int file = descriptor > 0 ? objects.getRefNumber(descriptor, "/FontFile2") : 0;
    objects.unlinkObject(font);
    // Each leaves only when nothing else refers to it any more.
    for (int n : {descriptor, file})
        if (PdfObject* o = objects.get(n); o && o->referencedBy.empty())
            objects.unlinkObject(o);
}

int embedSigFont(PdfObjects& objects, SigFont& sigFont)
{
    // An empty result means there is no font data; nothing has been added to the document yet when
    // this throws.
    const std::vector<uint8_t> data = sigFont.embed();
    if (data.empty())
        throw PlainTextError("could not get font data");
    const std::string baseFont = "/" + sigFont.fontName();

    // The file stream holds the embedded bytes; /Length1 is set to the same byte count as the
    // stream data.
    auto fileObject = StreamDict::fromData(objects.nextNumber(), data.data(), static_cast<int>(data.size()));
    fileObject->value->addInteger("/Length1", static_cast<int>(data.size()));
    fileObject->value->setObjectNumber(fileObject->objectNumber);
    fileObject->modified = true;
    const int fileNumber = fileObject->objectNumber;
    objects.put(fileNumber, std::move(fileObject));

    PdfObject* descriptor = objects.newObject();
    Tok* d = descriptor->value.get();
    d->addName("/Type", "/FontDescriptor");
    d->addName("/FontName", baseFont);
    // These metrics are fixed and not read from the SigFont; only the name, the widths and the
    // file data come from it.
    d->addInteger("/Flags", 4);
    d->addInteger("/ItalicAngle", 0);
    d->addInteger("/Ascent", 905);
    d->addInteger("/Descent", 200);
    d->addInteger("/CapHeight", 728);
    d->addInteger("/AvgWidth", 441);
    d->addInteger("/FontWeight", 400);
    d->addInteger("/XHeight", 250);
    d->addInteger("/Leading", 33);
    d->addInteger("/StemV", 44);
    auto box = std::make_unique<Tok>(TokArray);
    for (int v : {-665, -210, 2000, 728})
        box->push(Tok::newInteger(v));
    d->add("/FontBBox", std::move(box));
    d->setObjectNumber(descriptor->objectNumber);
    // The descriptor refers to the file, and below the font refers to the descriptor; discardFont
    // walks this chain back.
    objects.setRef(descriptor, d, "/FontFile2", fileNumber);

    PdfObject* font = objects.newObject();
    Tok* f = font->value.get();
    f->addName("/Name", "/SigFont");
    f->addName("/Type", "/Font");
    f->addName("/Subtype", "/TrueType");
    f->addName("/BaseFont", baseFont);
    f->addInteger("/FirstChar", 32);
    f->addInteger("/LastChar", 255);
    // There is one width per code from 32 to 255, so 224 entries at index code-32; code 255 lands
    // at index 223.
    int widths[224];
    for (int code = 32; code <= 255; ++code)
        widths[code - 32] = sigFont.getWidth(code);
    f->add("/Widths", Tok::newWidthsArray(widths));
    f->setObjectNumber(font->objectNumber);
    objects.setRef(font, f, "/FontDescriptor", descriptor->objectNumber);
    return font->objectNumber;
}

// Made when no SigFont is given and the number passed names no existing object; it has no
// descriptor or file, so discardFont would remove only this object.
int standardFont(PdfObjects& objects)
{
    PdfObject* font = objects.newObject();
    Tok* f = font->value.get();
    f->addName("/Name", "/SigFont");
    f->addName("/Type", "/Font");
    f->addName("/Subtype", "/Type1");
    f->addName("/Encoding", "/WinAnsiEncoding");
    f->addName("/BaseFont", "/Helvetica");
    f->setObjectNumber(font->objectNumber);
    return font->objectNumber;
}

} // namespace

void Annotation::addToPageAnnots(PdfObjects& objects, int page, int annotation)
{
    PdfObject* pageObject = objects.get(page);
    // The page must exist and be a dictionary; anything else is reported as an invalid object
    // number.
    if (!pageObject || !pageObject->value || pageObject->value->kind != TokDict)
        throw Ex("pdfobjects", 741, "invalid obnum");
    Tok* dict = pageObject->value.get();
    Tok* annots = dict->get("/Annots");
    // When there is no /Annots yet, a new direct array holding the single reference is set and
    // nothing more is needed.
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
        // Read again so that annots names the value just set rather than the old reference.
        annots = dict->get("/Annots");
    }
    if (!annots || annots->kind != TokArray)
        throw Ex("annotation", 796, "expecting array");
    // The append goes through the object table by page number and key, not through the local
    // pointer.
    objects.appendRefToArray(page, "/Annots", annotation);
}

int Annotation::addFontResource(PdfObject& stream, int fontObjectNumber, SigFont* sigFont)
{
    PdfObjects& objects = document_.objects;
    int font = fontObjectNumber;
    // With a SigFont the earlier font is always replaced; without one, an existing object is kept
    // as it is, and only a number naming no object leads to Helvetica.
    if (sigFont) {
        discardFont(objects, fontObjectNumber);
        font = embedSigFont(objects, *sigFont);
    } else if (!objects.get(fontObjectNumber)) {
        font = standardFont(objects);
    }

    Tok* resources = stream.value->get("/Resources");
    // A /Resources that is missing, or that is not a direct dictionary (a reference, for
    // instance), is replaced by an empty dictionary.
    if (!resources || resources->kind != TokDict) {
        objects.setValue(&stream, stream.value.get(), "/Resources", std::make_unique<Tok>(TokDict));
        resources = stream.value->get("/Resources");
    }
    // The whole /Font dictionary is replaced, so any other fonts it named are dropped from this
    // stream's resources.
    auto fonts = std::make_unique<Tok>(TokDict);
    fonts->addRef("/SigFont", font);
    objects.setValue(&stream, resources, "/Font", std::move(fonts));
    return font;
}

void Annotation::setNumberArray3(const double values[3], std::string_view key)
{
    PdfObjects& objects = document_.objects;
    PdfObject* object = objects.get(objectNumber_);
    if (!object || !object->isDictionary())
        throw Ex("arrayutil", 40, "invalid ob num");
    PdfObject* owner = object;
    // A reference under key is followed once; the edits then go to the referenced object, which
    // becomes the owner.
    Tok* array = object->value->get(key);
    if (array && array->kind == TokRef) {
        owner = objects.get(array->intValue);
        array = owner ? owner->value.get() : nullptr;
    }
    // When there is no usable array, a fresh one is set directly on the annotation; if key held a
    // reference, this array replaces it.
    if (!array || array->kind != TokArray) {
        auto fresh = std::make_unique<Tok>(TokArray);
        for (int i = 0; i < 3; ++i)
            fresh->push(Tok::newReal(values[i]));
        objects.setValue(object, object->value.get(), key, std::move(fresh));
        return;
    }
    // Items that give way may hold references: the owner's reference lists are rebuilt around
    // the edit.
    bool changed = false;
    // forgetReferrersOf here and updateReferrers at the end bracket the edit, and both run even
    // when nothing changed.
    objects.forgetReferrersOf(owner->objectNumber);
    for (int i = 0; i < 3; ++i) {
        const Tok* item = array->item(i);
        // Example: an item written as "0.5" has precision 0.09; a new value of 0.52 differs by
        // 0.02 and the item is kept, while 0.6 differs by 0.1 and the item is replaced.
        if (item && item->kind == TokNumber && std::fabs(item->getReal() - values[i]) <= writtenPrecision(*item))
            continue;
        auto number = Tok::newReal(values[i]);
        // New items carry the owner's object number.
        number->setObjectNumber(owner->objectNumber);
        if (item)
            array->setItem(i, std::move(number));
        else
            array->push(std::move(number));
        changed = true;
    }
    // Items past the third are dropped; together with the pushes above, the array ends with
    // exactly three items.
    while (array->count() > 3) {
        array->removeAt(3);
        changed = true;
    }
    if (changed) {
        owner->relistReferences();
        owner->modified = true;
    }
    objects.updateReferrers(owner->objectNumber);
}
