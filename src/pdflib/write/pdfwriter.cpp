#include "pdflib/write/pdfwriter.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/model/renumberer.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/security/docid.h"

#include <algorithm>
#include <charconv>
#include <vector>
#include <cstdarg>
#include <cstring>

namespace {

constexpr const char* kSrc = "pdfwriter";

Tok* resolve(PdfObjects& table, Tok* v) noexcept
{
    return v && v->kind == TokRef ? table.getValue(v->intValue) : v;
}

} // namespace

void PdfWriter::put(const char* text)
{
    putBytes(text, static_cast<int>(std::strlen(text)));
}

void PdfWriter::putBytes(const char* bytes, int length)
{
    if (!sink_->writeBytes(bytes, length))
        throw Ex(kSrc, __LINE__, "unable to write PDF output (out of memory or disk full)");
}

// "%010d 00000 n \n", once per object: formatted by hand.
void PdfWriter::putXrefEntry(int offset)
{
    char line[21] = "0000000000 00000 n \n";
    for (int i = 9; i >= 0 && offset > 0; --i, offset /= 10)
        line[i] = static_cast<char>('0' + offset % 10);
    putBytes(line, 20);
}

void PdfWriter::putf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformatText(format, args);
    va_end(args);
    put(text.c_str());
}

PdfObject* PdfWriter::getCatalog(PdfMem& document)
{
    PdfObject* catalog = document.objects.get(document.catalog);
    if (!catalog)
        throw Ex(kSrc, __LINE__, "no catalog");
    return catalog;
}

bool PdfWriter::save(WriteBytes& sink, PdfCrypt* security, bool incremental)
{
    PdfMem& doc = *document_;
    if (doc.version < 1.6 && usesOpenTypeFonts())
        doc.version = 1.6;
    sink_ = &sink;
    security_ = security ? security : doc.security.get();
    incremental_ = incremental;
    newPagesRoot_ = nullptr;
    newKids_ = nullptr;
    loadedLastObject_ = incremental ? highestWritten : 0;
    offsetBase_ = !incremental ? 0 : baseHeaderOffset >= 0 ? baseHeaderOffset : doc.headerPosition();
    if (doc.numbered)
        return writeBody(doc.objects, doc.catalog, doc.objects.getValue(doc.info) ? doc.info : 0);
    return rebuild();
}

// The renumbering copy into a new table. Objects move out of the document's table as they are
// copied; when anything fails they are moved back and every number restored, so that a failed save
// leaves the document whole.
bool PdfWriter::rebuild()
{
    PdfMem& doc = *document_;
    getCatalog(doc);
    ObjectRenumberer renumberer(&doc.objects);
    renumberer.reserve(doc.objects.count());
    reparented_.truncate(0);
    try {
        setPagesCount(renumberer, doc);
        const int catalog = renumberer.map(doc.catalog);
        // The catalog names the new page tree whatever its /Pages named before.
        const Tok* newCatalog = renumberer.target()->getValue(catalog);
        if (Tok* pagesRef = newCatalog ? newCatalog->get("/Pages") : nullptr; pagesRef && pagesRef->kind == TokRef)
            pagesRef->intValue = newPagesNumber_;
        // A dangling /Info, /Encrypt or signature number counts as absent.
        const int info = renumberer.mapIfPresent(doc.info);
        const int encrypt = renumberer.mapIfPresent(doc.encrypt);
        const int signature = renumberer.mapIfPresent(doc.signature);

        const int savedEncrypt = doc.encrypt;
        doc.encrypt = encrypt;
        try {
            writeBody(*renumberer.target(), catalog, info);
        } catch (...) {
            doc.encrypt = savedEncrypt;
            throw;
        }

        // Success: the document takes the new table, and its old objects (the old page tree nodes,
        // what nothing reaches) go. Adoption either succeeds whole or leaves both tables as they were.
        const int savedCatalog = doc.catalog, savedInfo = doc.info, savedSignature = doc.signature;
        doc.catalog = catalog;
        doc.info = info;
        doc.signature = signature;
        try {
            doc.adoptObjects(*renumberer.target());
        } catch (...) {
            doc.catalog = savedCatalog;
            doc.info = savedInfo;
            doc.signature = savedSignature;
            doc.encrypt = savedEncrypt;
            throw;
        }
        return true;
    } catch (...) {
        renumberer.rollback();
        undoReparenting();
        // A failed adoption may have emptied the reference lists: they are listed afresh.
        doc.objects.rebuildReferences();
        throw;
    }
}

// Gives every page back the /Parent it had before reparentPages (or none, when it had none).
void PdfWriter::undoReparenting()
{
    for (auto it = reparented_.end(); it != reparented_.begin();) {
        --it;
        // A failure after the pages moved (loading the new table's page tree, say) may have given a
        // page another /Parent already: that one stays.
        Tok* value = it->page->value.get();
        const int at = value ? value->findKey("/Parent") : -1;
        if (at < 0 || value->item(at) != it->parent)
            continue;
        if (it->added) {
            if (it->page->references)
                it->page->references->removeExact(it->parent);
            value->removeAt(at);
            delete (*value->keys())[at];
            value->keys()->removeAt(at);
            continue;
        }
        it->parent->kind = it->oldKind;
        it->parent->intValue = it->oldParent;
        if (!it->page->references)
            it->page->references = std::make_unique<TokVector>();
        if (it->oldKind == TokRef)
            it->page->references->push(it->parent);
    }
    reparented_.truncate(0);
}

void PdfWriter::setPagesCount(ObjectRenumberer& renumberer, PdfMem& document)
{
    auto root = std::make_unique<PdfObject>(0, std::make_unique<Tok>(TokDict));
    root->value->addName("/Type", "/Pages");
    root->value->addInteger("/Count", document.pageList.count());
    root->value->add("/Kids", std::make_unique<Tok>(TokArray));
    root->references = std::make_unique<TokVector>();
    newPagesRoot_ = root.get();
    newKids_ = root->value->get("/Kids");
    // The new root takes the old root's place, so that every reference to the old root names it;
    // not when the old "root" is itself a page (a catalog whose /Pages names a page): that page is
    // copied as a page like any other.
    bool rootIsPage = false;
    for (PageDict* page : document.pageList)
        rootIsPage = rootIsPage || page->objectNumber == document.pages;
    // The target owns the root only once the copy has stored it.
    const int n = renumberer.copyObject(rootIsPage ? 0 : document.pages, root.get());
    root.release();
    newPagesNumber_ = n;
    reparentPages(renumberer, document, n);
}

void PdfWriter::usePagesRoot(PdfObject& root)
{
    Tok* kids = root.isDictionary() ? root.value->get("/Kids") : nullptr;
    if (!kids || kids->kind != TokArray)
        throw Ex(kSrc, __LINE__, "expected /kids");
    if (!root.references)
        root.references = std::make_unique<TokVector>();
    newPagesRoot_ = &root;
    newKids_ = kids;
    newPagesNumber_ = root.objectNumber;
}

void PdfWriter::reparentPages(ObjectRenumberer& renumberer, PdfMem& document, int newRoot)
{
    // Every page leaves its old parent before any copying starts: a page can be reached before its
    // turn (through a link on an earlier page), and the copy must not follow its /Parent into the old
    // intermediate nodes. The old numbers are kept aside for the same reason: a copied page carries
    // its new number.
    std::vector<int> oldNumbers;
    oldNumbers.reserve(static_cast<size_t>(document.pageList.count()));
    for (PageDict* page : document.pageList) {
        if (!page->value || page->value->kind != TokDict)
            throw Ex(kSrc, __LINE__, "no /Parent on page object");
        Tok* parent = page->value->get("/Parent");
        // A page without /Parent (a file that opens can be saved) gets one; the roll-back takes it
        // out again.
        const bool added = !parent;
        if (added) {
            page->value->add("/Parent", Tok::newRef(newRoot));
            parent = page->value->get("/Parent");
        }
        if (page->references)
            page->references->removeExact(parent);
        reparented_.push({page, parent, parent->intValue, parent->kind, added});
        parent->kind = TokRef;
        parent->intValue = newRoot;
        parent->oldNumber = 0;
        oldNumbers.push_back(page->objectNumber);
    }
    for (int old : oldNumbers) {
        const int n = renumberer.map(old);
        newKids_->push(Tok::newRef(n));
        if (newPagesRoot_->references)
            newPagesRoot_->references->push(newKids_->item(newKids_->count() - 1));
    }
    Tok* count = newPagesRoot_->value->get("/Count");
    if (!count || count->kind != TokNumber)
        throw Ex(kSrc, __LINE__, "expected /Count on /Pages object");
    count->setInteger(newKids_->count());
}

bool PdfWriter::writeBody(PdfObjects& table, int root, int info)
{
    if (!incremental_)
        writeHeader();
    encryptObject_ = security_ ? writeEncryptDict(table) : nullptr;

    table.renumberFrom(1);
    updateMode_ = chooseUpdateMode(table);
    const PdfMem& doc = *document_;

    // Every number gets an object, so that the table has no free entries: a free number above the
    // loaded file's last object is written as the placeholder object "0" (held by nothing in
    // memory). An incremental update leaves the numbers of the loaded file alone: a hole there is an
    // object this reader could not parse, which the file keeps. After a renumbering or a repair
    // every hole is listed free instead (writeXrefAndTrailer): this reader holds nothing there.
    offsets_.truncate(0);
    offsets_.reserve(table.count());
    for (int i = 1; i < table.count(); ++i) {
        PdfObject* object = table.get(i);
        if (!object) {
            if (i > loadedLastObject_ && updateMode_ != UpdateMode::Renumbered) {
                beginObject(i);
                put("0 \nendobj\n");
            }
            continue;
        }
        if (incremental_ && !object->modified) {
            // A repaired file's object that it holds at a checked offset is listed there; every
            // other one (from an object stream, from nowhere the file's sections say, or from
            // before the header the offsets count from, where no offset can name it) is written
            // out as a plain object, so that the update's section serves the whole file.
            const XrefEntry entry = doc.xref.get(i);
            if (updateMode_ == UpdateMode::Changes)
                continue;
            if (const long long at = static_cast<long long>(entry.value) + doc.viewOffset() - offsetBase_;
                updateMode_ == UpdateMode::Repaired && i <= loadedLastObject_ && entry.type == 'n' && at > 0) {
                offsets_.set(i, static_cast<int>(at));
                continue;
            }
        }
        beginObject(i);
        object->objectNumber = i;
        PdfCrypt* handler = object == encryptObject_ ? nullptr : security_;
        if (handler)
            handler->setObject(i, 0);
        TokWriter writer(*sink_, handler);
        object->write(writer);
        if (object->value)
            object->value->setObjectNumber(i);
        put(sink_->lastByte() == '\n' ? "endobj\n" : "\nendobj\n");
    }
    writeXrefAndTrailer(root, info);
    encryptObject_ = nullptr;
    security_ = nullptr;
    return true;
}

PdfWriter::UpdateMode PdfWriter::chooseUpdateMode(const PdfObjects& table) const noexcept
{
    const PdfMem& doc = *document_;
    // An update that follows other bytes than the loaded file's (the output of a signed save) follows
    // a file this writer numbered and indexed soundly.
    if (!incremental_ || &table != &doc.objects || baseHeaderOffset >= 0)
        return UpdateMode::Changes;
    if (doc.renumberedSinceLoad)
        return UpdateMode::Renumbered;
    return doc.xrefRepaired() ? UpdateMode::Repaired : UpdateMode::Changes;
}

int PdfWriter::lastLoadedNumber() const noexcept
{
    const XrefTable& xref = document_->xref;
    for (int n = xref.count() - 1; n > 0; --n)
        if (const char type = xref.get(n).type; type == 'n' || type == 'c')
            return n;
    return 0;
}

void PdfWriter::writeHeader()
{
    PdfMem& doc = *document_;
    if (PdfCrypt* handler = security_) {
        const double least = handler->keyLength() < 6 ? 1.3 : 1.4;
        if (doc.version < least)
            doc.version = least;
    }
    char version[32];
    const auto r = std::to_chars(version, version + sizeof version - 1, doc.version, std::chars_format::fixed, 1);
    *r.ptr = '\0';
    putf("%%PDF-%s\n%%\xE2\xE3\xCF\xD3\n", version);
    put("% created by Ravenquill from Hollowel Software  - ver [] build [711]\n");
}

PdfObject* PdfWriter::writeEncryptDict(PdfObjects& table)
{
    PdfMem& doc = *document_;
    PdfObject* existing = doc.encrypt > 0 ? table.get(doc.encrypt) : nullptr;
    if (incremental_ && existing && !existing->modified)
        return existing;
    int n = doc.encrypt;
    if (n <= 0 || !existing) {
        n = n > 0 ? n : table.nextNumber();
        table.put(n, std::make_unique<PdfObject>(n, std::make_unique<Tok>(TokDict, n)));
        doc.encrypt = n;
    }
    PdfObject* object = table.get(n);
    // Through the table: what an old dictionary referred to must stop listing it.
    table.replaceValue(object, security_->writeEncryptDict());
    return object;
}

void PdfWriter::beginObject(int n)
{
    offsets_.set(n, sink_->size() - offsetBase_);
    // "%d 0 obj\n", once per object: formatted by hand.
    char line[32];
    char* end = std::to_chars(line, line + 12, n).ptr;
    std::memcpy(end, " 0 obj\n", 7);
    putBytes(line, static_cast<int>(end - line) + 7);
}

void PdfWriter::writeXrefAndTrailer(int root, int info)
{
    PdfMem& doc = *document_;
    xrefOffset = sink_->size() - offsetBase_;
    doc.startxrefOffset = xrefOffset;
    put("xref\n");

    // After a renumbering the loaded file's numbers name other objects, and after a repair the
    // file's own sections may name other objects than the load took (a number the file holds twice,
    // an object its sections place elsewhere): one subsection lists every number from 0 up, each
    // hole free, up to the last number the loaded sections use, so that no number falls through
    // /Prev to an object the document was not loaded with. An update of a repaired file whose
    // sections cannot be chained has no /Prev and serves the whole file alone: a number it does not
    // list names nothing, so it lists only its objects. Listing every number there let a few bytes
    // that name a high object number grow into an update of megabytes of free entries.
    const bool listEveryNumber =
        updateMode_ == UpdateMode::Renumbered || (updateMode_ == UpdateMode::Repaired && prevXref != 0);
    if (listEveryNumber) {
        const int last = std::max(loadedLastObject_, lastLoadedNumber());
        if (offsets_.count() <= last)
            offsets_.set(last, 0);
    }
    const int count = offsets_.count();
    int pos = 1;
    int previousEnd = 0;
    bool anySubsection = false;
    while (true) {
        while (pos < count && offsets_[pos] == 0 && !listEveryNumber)
            ++pos;
        if (pos >= count)
            break;
        int end = count;
        if (incremental_ && previousEnd < loadedLastObject_ && !listEveryNumber) {
            end = pos;
            while (end < count && offsets_[end] != 0)
                ++end;
        }
        const int first = pos == 1 ? 0 : pos;
        putf("%d %d\n", first, end - first);
        for (int k = first; k < end; ++k) {
            if (k == 0)
                put("0000000000 65535 f \n");
            else if (offsets_[k] != 0)
                putXrefEntry(offsets_[k]);
            else
                put("0000000000 00000 f \n");
            highestWritten = std::max(highestWritten, k);
        }
        previousEnd = end;
        pos = end;
        anySubsection = true;
    }
    // A section holds at least one subsection (ISO 32000-1 7.5.4): an update that changed nothing
    // repeats object 0's entry.
    if (!anySubsection)
        put("0 1\n0000000000 65535 f \n");

    putf("trailer\n<<\n/Size %d\n/Root %d 0 R\n", highestWritten + 1, root);
    if (info != 0)
        putf("/Info %d 0 R\n", info);
    if (prevXref != 0)
        putf("/Prev %d\n", prevXref);
    std::string first, second;
    if (encryptObject_) {
        putf("/Encrypt %d 0 R\n", encryptObject_->objectNumber);
        first = security_->documentId();
        second = makeDocumentId(static_cast<uint32_t>(encryptObject_->objectNumber),
                                static_cast<uint32_t>(security_->keyLength()));
    } else {
        second = makeDocumentId(static_cast<uint32_t>(highestWritten), tickCountMs());
        // The first string identifies the document for good (ISO 32000-1 14.4): a document that has
        // one keeps it.
        first = doc.hasId && !doc.id0.empty() ? doc.id0 : second;
    }
    putf("/ID [%s%s]\n", bytesToHexString(first).c_str(), bytesToHexString(second).c_str());
    putf(">>\nstartxref\n%d\n%%%%EOF\n", xrefOffset);
}

bool PdfWriter::usesOpenTypeFonts()
{
    PdfMem& doc = *document_;
    for (PageDict* page : doc.pageList) {
        if (!page || !page->value)
            throw Ex(kSrc, __LINE__, "invalid page dict");
        Tok* resources = resolve(doc.objects, page->value->get("/Resources"));
        Tok* fonts = resources && resources->kind == TokDict ? resolve(doc.objects, resources->get("/Font")) : nullptr;
        if (!fonts || fonts->kind != TokDict)
            continue;
        for (int i = 0; i < fonts->count(); ++i) {
            // This look only decides the header's version: an entry that is no font (null, as a
            // dangling reference is written, or a number) names no font file and must not stop
            // the save.
            Tok* entry = fonts->item(i);
            if (!entry || (entry->kind != TokRef && entry->kind != TokDict))
                continue;
            Tok* font = resolve(doc.objects, entry);
            const Tok* descriptorRef = font && font->kind == TokDict ? font->get("/FontDescriptor") : nullptr;
            if (!descriptorRef || descriptorRef->kind != TokRef)
                continue;
            const Tok* descriptor = doc.objects.getValue(descriptorRef->intValue);
            const Tok* file = descriptor && descriptor->kind == TokDict ? descriptor->get("/FontFile3") : nullptr;
            if (!file || file->kind != TokRef || file->intValue == 0)
                continue;
            const Tok* fontFile = doc.objects.getValue(file->intValue);
            const Tok* subtype = fontFile && fontFile->kind == TokDict ? fontFile->get("/Subtype") : nullptr;
            if (subtype && equalsNoCase(subtype->textView(), "/OpenType"))
                return true;
        }
    }
    return false;
}

void PdfWriter::keepOnlyEmbeddedFiles(PdfMem& document)
{
    PdfObject* catalog = getCatalog(document);
    Tok* names = resolve(document.objects, catalog->value->get("/Names"));
    PdfObject* owner = catalog;
    if (const Tok* ref = catalog->value->get("/Names"); ref && ref->kind == TokRef)
        owner = document.objects.get(ref->intValue);
    const Tok* files = names && names->kind == TokDict ? resolve(document.objects, names->get("/EmbeddedFiles")) : nullptr;
    const Tok* fileNames = files && files->kind == TokDict ? files->get("/Names") : nullptr;
    if (!fileNames || fileNames->kind != TokArray || !owner) {
        document.objects.removeKey(catalog, catalog->value.get(), "/Names");
        return;
    }
    for (int i = names->count() - 1; i >= 0; --i)
        if (const Tok* key = names->key(i); key && !key->equals("/EmbeddedFiles"))
            document.objects.removeAt(owner, names, i);
}

void PdfWriter::remapValue(ObjectRenumberer& renumberer, Tok* value)
{
    if (!value)
        return;
    if (value->kind == TokRef) {
        if (value->oldNumber == 0) {
            value->oldNumber = value->intValue;
            value->intValue = renumberer.map(value->intValue);
        }
        return;
    }
    for (int i = 0; i < value->count(); ++i)
        remapValue(renumberer, value->item(i));
}
