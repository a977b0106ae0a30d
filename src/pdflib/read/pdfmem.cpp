#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/model/tokvector.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kMaxWarnings = 100;
} // namespace

PdfMem::PdfMem(InputLimits limits)
    : xref(limits)
    , objects(limits)
    , limits_(limits)
{
    resetFields();
    auto catalogObject = std::make_unique<PdfObject>(1, std::make_unique<Tok>(TokDict, 1));
    catalogObject->value->addName("/Type", "/Catalog");
    catalogObject->value->addRef("/Pages", 2);
    catalogObject->modified = true;
    auto pageTree = std::make_unique<PdfObject>(2, std::make_unique<Tok>(TokDict, 2));
    pageTree->value->addName("/Type", "/Pages");
    pageTree->value->addInteger("/Count", 0);
    pageTree->modified = true;
    for (auto* o : {catalogObject.get(), pageTree.get()}) {
        o->relistReferences();
    }
    objects.put(1, std::move(catalogObject));
    objects.put(2, std::move(pageTree));
    objects.updateReferrers(1);
    catalog = 1;
    pages = 2;
}

PdfMem::PdfMem(const char* bytes, int length, int* status, InputLimits limits, Source source)
    : xref(limits)
    , objects(limits)
    , limits_(limits)
    , bytes_(bytes)
    , length_(bytes && length > 0 ? length : 0)
    , bytesOutliveDocument_(source == Source::OutlivesDocument)
{
    resetFields();
    parser_.setLimits(limits_);
    if (length_ > 100)
        madeByUs = std::string_view(bytes_, strnlen(bytes_, 100)).find("created by Ravenquill") != std::string_view::npos;
    input_ = std::make_unique<InStream>(bytes_, length_);
    fileView_ = std::make_unique<InStream>(bytes_, length_);
    readHeaderVersion();

    try {
        loadAllXrefTables();
    } catch (const Ex& e) {
        warn("Exception on initial loadAllXrefTables() - " + e.message());
        xrefUnreadable_ = true;
    }
    if (xref.count() == 0 || offsetsCountFromHeader_) {
        // Junk in front of the header: offsets may count from the "%" of "%PDF-". Try once more
        // with both views re-based there.
        xref.clear();
        input_ = std::make_unique<InStream>(bytes_, length_);
        fileView_ = std::make_unique<InStream>(bytes_, length_);
        const bool inputFound = input_->findHeader();
        const bool viewFound = fileView_->findHeader();
        if (inputFound && viewFound) {
            viewOffset_ = static_cast<int>(input_->data() - bytes_);
            sectionsRead_.clear();
            startxrefOffset = 0;
            xrefUnreadable_ = false;
            xrefDamaged_ = false;
            try {
                loadAllXrefTables();
            } catch (const Ex&) {
                // The object headers of the file may still be found; without any, this is the
                // failure to report.
                input_ = std::make_unique<InStream>(bytes_, length_);
                fileView_ = std::make_unique<InStream>(bytes_, length_);
                viewOffset_ = 0;
                parser_.bind(&opCodes_, input_.get(), &objects);
                if (!rebuildXrefFromScan())
                    throw;
            }
        } else {
            // No header to count offsets from: they count from the start of the file.
            input_ = std::make_unique<InStream>(bytes_, length_);
            fileView_ = std::make_unique<InStream>(bytes_, length_);
            parser_.bind(&opCodes_, input_.get(), &objects);
            if (!rebuildXrefFromScan() && status)
                *status = 2;
        }
    }
    // Entries read before the damage stay only when the file holds no object header at all.
    if (xrefDamaged_ && !xrefRebuilt_)
        rebuildXrefFromScan();

    parser_.setSecurityHandler(nullptr);
    if (encrypt != 0) {
        createSecurityHandler();
        parser_.setSecurityHandler(security.get());
        passwordFailed = !security->authenticateEmptyPassword();
        if (passwordFailed)
            return;
    }
    loadAllObjects();
}

PdfMem::~PdfMem() = default;

void PdfMem::resetFields()
{
    catalog = pages = outlines = info = encrypt = signature = 0;
    security.reset();
    id0.clear();
    id1.clear();
    hasId = false;
    passwordFailed = false;
    startxrefOffset = 0;
    version = 1.3;
    madeByUs = false;
    parser_.bind(&opCodes_, nullptr, &objects);
}

void PdfMem::warn(std::string text)
{
    if (!warnings_.empty() && warnings_.back() == text)
        return;
    if (warnings_.size() == kMaxWarnings)
        warnings_.back() = "(further warnings left out)";
    else
        warnings_.push_back(std::move(text));
}

void PdfMem::loadAllObjects()
{
    if (!recoveredContainers_.empty())
        indexRecoveredObjectStreams();
    for (int n = 1; n < xref.count(); ++n) {
        try {
            getObject(n);
        } catch (const Ex& e) {
            warn(formatString("Ignoring exception doing initial load of object %d - %s", n, e.message().c_str()));
            loadFailures_[n] = e.message();
        }
    }
    loadCatalogAndPages();
    parser_.setSecurityHandler(nullptr);
}

void PdfMem::setCatalog(int n, const Tok* catalogDictionary)
{
    const CatalogRefs refs = CatalogRefs::fromCatalog(n, catalogDictionary);
    catalog = refs.catalog;
    pages = refs.pages;
    outlines = refs.outlines;
}

void PdfMem::adoptObjects(PdfObjects& table)
{
    // The old table is kept aside until the new one has loaded its catalog and pages: when that
    // fails, both tables are put back as they were.
    PdfObjects previous(limits_);
    previous.swap(objects);
    Vector<PageDict*> previousPages(200);
    previousPages.swap(pageList);
    const int savedCatalog = catalog, savedPages = pages, savedOutlines = outlines;

    auto bindPages = [](PdfObjects& owner) {
        for (PdfObject* o : owner)
            if (o && o->kind == PdfObject::Page)
                static_cast<PageDict*>(o)->table = &owner;
    };
    // The objects keep their numbers: the new table's slot array becomes the document's as it is
    // (a copy would hold a second array as large at the peak of a save).
    objects.swap(table);
    for (int n = 1; n < objects.count(); ++n) {
        PdfObject* o = objects.get(n);
        if (!o)
            continue;
        if (o->references)
            o->references->truncate(0);
        o->referencedBy.truncate(0);
        o->objectNumber = n;
    }
    bindPages(objects);
    try {
        loadCatalogAndPages();
        objects.rebuildReferences();
    } catch (...) {
        objects.swap(table);
        bindPages(table);
        objects.swap(previous);
        pageList.swap(previousPages);
        catalog = savedCatalog;
        pages = savedPages;
        outlines = savedOutlines;
        throw;
    }
    table.clear();
    // Cached decodings are filed under the old numbers.
    clearDecodedStreams();
    xref.clear();
    numbered = true;
    renumberedSinceLoad = true;
}

namespace {

// Whether a field with a signature value lies among `fields` or their /Kids. A value counts when its
// /ByteRange holds a positive number, or is still the raw placeholder of a pending signature.
bool holdsSignature(PdfObjects& objects, const Tok* fields, std::vector<int>& seen, int depth)
{
    if (fields && fields->kind == TokRef)
        fields = objects.getValue(fields->intValue);
    if (!fields || fields->kind != TokArray || depth > 32)
        return false;
    for (int i = 0; i < fields->count(); ++i) {
        const Tok* item = fields->item(i);
        if (!item || item->kind != TokRef || std::find(seen.begin(), seen.end(), item->intValue) != seen.end())
            continue;
        seen.push_back(item->intValue);
        try {
            const Tok* field = objects.getValue(item->intValue);
            if (!field || field->kind != TokDict)
                continue;
            if (holdsSignature(objects, field->get("/Kids"), seen, depth + 1))
                return true;
            // A widget of a signature field inherits /FT from its parent.
            if (notSigFieldType(objects.getTextString(item->intValue, "/FT")) && field->get("/FT"))
                continue;
            const int v = objects.getRefNumber(item->intValue, "/V");
            const Tok* sig = v > 0 ? objects.getValue(v) : nullptr;
            const Tok* range = sig && sig->kind == TokDict ? sig->get("/ByteRange") : nullptr;
            if (range && range->kind == TokRef)
                range = objects.getValue(range->intValue);
            if (range && range->kind == TokKeyword && range->textView().starts_with("["))
                return true;
            if (!range || range->kind != TokArray)
                continue;
            for (int k = 0; k < range->count(); ++k)
                if (const Tok* x = range->item(k); x && x->kind == TokNumber && x->intValue > 0)
                    return true;
        } catch (const Ex&) {
            // A broken field says nothing; the next one may.
        }
    }
    return false;
}

} // namespace

bool PdfMem::isSigned()
{
    const Tok* root = objects.getValue(catalog);
    const Tok* form = root ? root->get("/AcroForm") : nullptr;
    if (form && form->kind == TokRef)
        form = objects.getValue(form->intValue);
    std::vector<int> seen;
    if (form && form->kind == TokDict && holdsSignature(objects, form->get("/Fields"), seen, 0))
        return true;
    // A signature widget that a form's /Fields fails to list (some writers leave a direct form's
    // list empty) is still a signature that a full save would break.
    for (PageDict* page : pageList) {
        const Tok* annots = page && page->value ? page->value->get("/Annots") : nullptr;
        if (holdsSignature(objects, annots, seen, 0))
            return true;
    }
    return false;
}
