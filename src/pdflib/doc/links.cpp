#include "pdflib/doc/links.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"

#include <cstring>
#include <memory>
#include <set>

namespace {

// A value, or the value of the object it refers to.
const Tok* resolved(const PdfObjects& objects, const Tok* value)
{
    return value && value->kind == TokRef ? objects.getValue(value->intValue) : value;
}

bool isLinkAnnotation(const Tok* annotation)
{
    const Tok* subtype = annotation && annotation->kind == TokDict ? annotation->get("/Subtype") : nullptr;
    return subtype && subtype->isName("/Link");
}

// A structure element's reference to one of the removed annotations (an OBJR dictionary, held
// directly or as an object of its own).
bool refersToRemoved(const PdfObjects& objects, const Tok* kid, const std::set<int>& removed)
{
    const Tok* entry = resolved(objects, kid);
    if (!entry || entry->kind != TokDict)
        return false;
    const Tok* type = entry->get("/Type");
    const Tok* target = entry->get("/Obj");
    return type && type->isName("/OBJR") && target && target->kind == TokRef && removed.count(target->intValue) > 0;
}

// The page's /Annots without its links; the numbers of the links that were objects go to `removed`.
int removeFromPage(PdfObjects& objects, PdfObject& page, std::set<int>& removed)
{
    Tok* dictionary = page.value.get();
    const Tok* annots = resolved(objects, dictionary->get("/Annots"));
    if (!annots || annots->kind != TokArray)
        return 0;
    auto kept = std::make_unique<Tok>(TokArray);
    int count = 0;
    for (int i = 0; i < annots->count(); ++i) {
        const Tok* item = annots->item(i);
        if (!item)
            continue;
        if (isLinkAnnotation(resolved(objects, item))) {
            if (item->kind == TokRef)
                removed.insert(item->intValue);
            ++count;
            continue;
        }
        kept->push(item->clone());
    }
    if (count == 0)
        return 0;
    // A shared /Annots array is left to whoever else refers to it: the page gets an array of its own.
    if (kept->count() == 0)
        objects.removeKey(&page, dictionary, "/Annots");
    else
        objects.setValue(&page, dictionary, "/Annots", std::move(kept));
    return count;
}

// Tagged documents name each link annotation in the structure element of its text; the references
// go with the annotations, or they would keep them in the file.
void removeFromStructure(PdfObjects& objects, const std::set<int>& removed)
{
    for (int n = 1; n < objects.count(); ++n) {
        PdfObject* object = objects.get(n);
        Tok* dictionary = object && object->value && object->value->kind == TokDict ? object->value.get() : nullptr;
        const Tok* kids = dictionary ? dictionary->get("/K") : nullptr;
        if (!kids)
            continue;
        if (kids->kind != TokArray) {
            if (refersToRemoved(objects, kids, removed))
                objects.removeKey(object, dictionary, "/K");
            continue;
        }
        auto kept = std::make_unique<Tok>(TokArray);
        for (int i = 0; i < kids->count(); ++i)
            if (kids->item(i) && !refersToRemoved(objects, kids->item(i), removed))
                kept->push(kids->item(i)->clone());
        if (kept->count() != kids->count())
            objects.setValue(object, dictionary, "/K", std::move(kept));
    }
}

} // namespace

int removeLinkAnnotations(PdfMem& document)
{
    std::set<int> removed;
    int count = 0;
    for (PageDict* page : document.pageList)
        if (page && page->value && page->value->kind == TokDict)
            count += removeFromPage(document.objects, *page, removed);
    if (!removed.empty())
        removeFromStructure(document.objects, removed);
    return count;
}

std::optional<std::string> withoutLinkAnnotations(std::string_view pdf, std::string& error)
{
    try {
        // The document borrows from its bytes, which therefore live as long as it does.
        auto bytes = std::make_unique<char[]>(pdf.size() + 1);
        std::memcpy(bytes.get(), pdf.data(), pdf.size());
        int status = 0;
        PdfMem document(bytes.get(), static_cast<int>(pdf.size()), &status, {}, PdfMem::Source::OutlivesDocument);
        if (status != 0 || document.pageList.count() == 0) {
            error = "not a PDF document";
            return std::nullopt;
        }
        removeLinkAnnotations(document);
        // A full save renumbers from the catalog: objects that nothing refers to any more are left out.
        MemBuffer out;
        PdfWriter writer(document);
        if (!writer.save(out, nullptr, false)) {
            error = "the document could not be written";
            return std::nullopt;
        }
        return std::string(out.view());
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}
