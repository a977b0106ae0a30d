// Merging one document into another. A rebuilt merge copies both documents into a fresh table: the
// first document's page tree is rebuilt as a full save does, the second document's pages follow its
// pages under the same root, a bookmark marks where the appended file begins, the appended file's own
// outline items follow, and both embedded-files trees become one. An incremental merge (a signed
// target) adds the new objects after the existing ones and changes nothing else of the target but its
// page tree root, so that an incremental update keeps the earlier signature valid.
//
// A merge that fails leaves the target as it was: the copies move back (ObjectRenumberer::rollback),
// the pages get their old /Parent back, and the target's catalog is never edited (the merged catalog is
// a copy). The appended document is spent by a merge that succeeds: its pages move to the target.
#include "pdflib/doc/pdf.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/doc/embeddedfiles.h"
#include "pdflib/doc/outline.h"
#include "pdflib/model/renumberer.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "pdf";

Tok* resolve(const PdfObjects& objects, Tok* v) noexcept
{
    return v && v->kind == TokRef ? objects.getValue(v->intValue) : v;
}

// The /Parent of every page before a merge moves them, to put back when the merge fails.
class ParentSnapshot {
public:
    explicit ParentSnapshot(PdfMem& document)
        : document_(document)
    {
        for (PageDict* page : document.pageList) {
            Tok* parent = page && page->value && page->value->kind == TokDict ? page->value->get("/Parent") : nullptr;
            saved_.push_back({page, parent, parent ? parent->kind : 0, parent ? parent->intValue : 0});
        }
    }

    void restore() noexcept
    {
        for (const Saved& s : saved_) {
            PageDict* page = s.page;
            if (!page || !page->value || page->value->kind != TokDict)
                continue;
            const int at = page->value->findKey("/Parent");
            if (!s.parent) {
                // A /Parent the merge gave the page goes again.
                if (at >= 0) {
                    if (page->references)
                        page->references->removeExact(page->value->item(at));
                    page->value->removeAt(at);
                    delete (*page->value->keys())[at];
                    page->value->keys()->removeAt(at);
                }
                continue;
            }
            s.parent->kind = s.kind;
            s.parent->intValue = s.number;
            s.parent->oldNumber = 0;
            if (s.kind == TokRef) {
                if (!page->references)
                    page->references = std::make_unique<TokVector>();
                if (!page->references->contains(s.parent))
                    page->references->push(s.parent);
            }
        }
        // A failure while the pages were in the merged table (its adoption, say) may have emptied
        // their reference lists: every list is made afresh.
        document_.objects.rebuildReferences();
    }

private:
    struct Saved {
        PageDict* page;
        Tok* parent;
        int kind;
        int number;
    };
    PdfMem& document_;
    std::vector<Saved> saved_;
};

// The values of the target's outline objects before a merge links the appended items and the bookmark
// in (and mends and recounts what it finds), to put back when the merge fails. The copies are taken
// before anything is renumbered, so they hold the target's own numbers.
class OutlineSnapshot {
public:
    // The root and, with `wholeTree`, every item under it; otherwise the root and its last child,
    // the only items that linking in more children edits in an outline that is whole.
    OutlineSnapshot(PdfObjects& objects, int root, bool wholeTree)
        : objects_(objects)
    {
        if (root <= 0 || !objects.get(root))
            return;
        std::unordered_set<int> seen{root};
        std::vector<int> pending{root};
        while (!pending.empty()) {
            const int n = pending.back();
            pending.pop_back();
            if (PdfObject* o = objects.get(n); o && o->value)
                saved_.push_back({n, o->value->clone()});
            const Vector<int> children = outlineChildren(objects, n);
            if (!wholeTree) {
                if (n == root && !children.empty() && seen.insert(children[children.count() - 1]).second)
                    if (PdfObject* last = objects.get(children[children.count() - 1]); last && last->value)
                        saved_.push_back({last->objectNumber, last->value->clone()});
                break;
            }
            for (int child : children)
                if (seen.insert(child).second)
                    pending.push_back(child);
        }
    }

    // Once the objects are back under their own numbers, with their reference lists made afresh.
    void restore()
    {
        for (Saved& s : saved_)
            if (PdfObject* o = objects_.get(s.number); o && s.value)
                objects_.replaceValue(o, std::move(s.value));
        saved_.clear();
    }

private:
    struct Saved {
        int number;
        TokPtr value;
    };
    PdfObjects& objects_;
    std::vector<Saved> saved_;
};

// Every reference of a value that is not renumbered yet gets its new number; a reference to an
// object that exists nowhere becomes null.
void remapReferences(ObjectRenumberer& renumberer, Tok* value)
{
    if (!value)
        return;
    if (value->kind == TokRef) {
        if (value->oldNumber != 0)
            return;
        const int n = renumberer.mapIfPresent(value->intValue);
        if (n == 0) {
            value->kind = TokNull;
            value->intValue = 0;
            return;
        }
        value->oldNumber = value->intValue;
        value->intValue = n;
        return;
    }
    for (int i = 0; i < value->count(); ++i)
        remapReferences(renumberer, value->item(i));
}

// Sets `key` of a dictionary made by the merge (not registered in any reference list yet).
void putKey(Tok* dictionary, std::string_view key, TokPtr value)
{
    const int at = dictionary->findKey(key);
    if (at >= 0) {
        dictionary->removeAt(at);
        delete (*dictionary->keys())[at];
        dictionary->keys()->removeAt(at);
    }
    dictionary->add(key, std::move(value));
}

void dropKey(Tok* dictionary, std::string_view key)
{
    const int at = dictionary->findKey(key);
    if (at < 0)
        return;
    dictionary->removeAt(at);
    delete (*dictionary->keys())[at];
    dictionary->keys()->removeAt(at);
}

// The /Names array of the embedded-files tree of a catalog dictionary, as one flat copy; null when the
// catalog has no such tree.
TokPtr embeddedFilePairs(const PdfObjects& objects, const Tok* catalog)
{
    const Tok* namesRef = catalog->get("/Names");
    const Tok* names = namesRef && namesRef->kind == TokRef ? objects.getValue(namesRef->intValue) : namesRef;
    if (!names || names->kind != TokDict)
        return nullptr;
    const Tok* filesRef = names->get("/EmbeddedFiles");
    const Tok* files = filesRef && filesRef->kind == TokRef ? objects.getValue(filesRef->intValue) : filesRef;
    if (!files || files->kind != TokDict)
        return nullptr;
    TokPtr pairs = nameTreePairs(objects, files, filesRef->kind == TokRef ? filesRef->intValue : 0);
    // The copies name objects of the source by their old numbers: they are renumbered as copied.
    for (int i = 0; i < pairs->count(); ++i)
        if (Tok* v = pairs->item(i); v && v->kind == TokRef)
            v->oldNumber = 0;
    return pairs;
}

TokPtr sevenDigitKey(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%07d", i);
    return Tok::newTextString(toWide(text));
}

// The /Outlines reference of a catalog (0 when absent); Ex `message` when it is something else.
int outlineRoot(const Tok* catalog, const char* message)
{
    const Tok* outlines = catalog->get("/Outlines");
    if (!outlines || outlines->kind == TokNull)
        return 0;
    if (outlines->kind != TokRef)
        throw Ex(kSrc, __LINE__, message);
    return outlines->intValue;
}

// The catalog dictionary of a document; Ex "invalid obnum" when there is none.
Tok* catalogOf(PdfMem& doc)
{
    PdfObject* o = doc.catalog > 0 ? doc.objects.get(doc.catalog) : nullptr;
    if (!o || !o->isDictionary())
        throw Ex(kSrc, __LINE__, "invalid obnum");
    return o->value.get();
}

void checkPages(const PdfMem& doc)
{
    for (const PageDict* page : doc.pageList)
        if (!page || !page->value || page->value->kind != TokDict)
            throw Ex(kSrc, __LINE__, "no /Parent on page object");
}

// What a merged catalog does not carry over.
constexpr const char* kDroppedCatalogKeys[] = {"/Metadata", "/PieceInfo", "/PageLabels", "/Dests", "/Threads",
                                               "/StructTreeRoot", "/AA", "/URI", "/SpiderInfo",
                                               "/ViewerPreferences"};

// Whether a dictionary holds no keys but `allowed`.
bool onlyKeys(const Tok* dictionary, std::initializer_list<std::string_view> allowed)
{
    for (int i = 0; i < dictionary->keyCount(); ++i) {
        const Tok* key = dictionary->key(i);
        if (!key || std::find(allowed.begin(), allowed.end(), key->textView()) == allowed.end())
            return false;
    }
    return true;
}

// Whether the document is as a rebuilt merge (or a full save) leaves it: numbered, one /Pages root
// that holds every page directly and nothing else a page could inherit, and a catalog that keeps
// nothing a merge strips. Another file merges into such a document where it stands: rebuilding it
// would give the same document again, at a cost that grows with everything merged so far.
bool mergesInPlace(const PdfMem& doc, const Tok* catalog)
{
    if (!doc.numbered)
        return false;
    const PdfObject* root = doc.pages > 0 ? doc.objects.get(doc.pages) : nullptr;
    if (!root || root->kind == PdfObject::Page || !root->isDictionary() ||
        !onlyKeys(root->value.get(), {"/Type", "/Kids", "/Count"}))
        return false;
    const Tok* kids = root->value->get("/Kids");
    const Tok* count = root->value->get("/Count");
    if (!kids || kids->kind != TokArray || kids->count() != doc.pageList.count() || !count ||
        count->kind != TokNumber)
        return false;
    // The pages' /Parent is this root: whatever numbered the table (a rebuild, a merge) or added a
    // page since (addPage) set it so.
    for (int i = 0; i < kids->count(); ++i) {
        const Tok* kid = kids->item(i);
        if (!kid || kid->kind != TokRef || kid->intValue != doc.pageList[i]->objectNumber)
            return false;
    }
    for (const char* key : kDroppedCatalogKeys)
        if (catalog->get(key))
            return false;
    // /Names as stripCatalogKeys leaves it: only the embedded files, one flat array, held directly.
    const Tok* names = catalog->get("/Names");
    if (!names)
        return true;
    if (names->kind != TokDict || !onlyKeys(names, {"/EmbeddedFiles"}))
        return false;
    const Tok* files = names->get("/EmbeddedFiles");
    return files && files->kind == TokDict && onlyKeys(files, {"/Names"}) && files->get("/Names") &&
           files->get("/Names")->kind == TokArray;
}

} // namespace

void Pdf::stripCatalogKeys(const PdfObjects& objects, Tok& catalog)
{
    for (const char* key : kDroppedCatalogKeys)
        dropKey(&catalog, key);
    // Of the /Names dictionary only the embedded files stay, as one flat tree held directly.
    TokPtr pairs = embeddedFilePairs(objects, &catalog);
    dropKey(&catalog, "/Names");
    if (pairs) {
        auto files = std::make_unique<Tok>(TokDict);
        files->add("/Names", std::move(pairs));
        auto names = std::make_unique<Tok>(TokDict);
        names->add("/EmbeddedFiles", std::move(files));
        catalog.add("/Names", std::move(names));
    }
}

void Pdf::mergeEmbeddedFiles(ObjectRenumberer& renumberer, const PdfMem& second, Tok& newCatalog)
{
    const Tok* secondCatalog = second.objects.getValue(second.catalog);
    TokPtr incoming = secondCatalog && secondCatalog->kind == TokDict ? embeddedFilePairs(second.objects, secondCatalog)
                                                                       : nullptr;
    if (!incoming || incoming->count() < 2)
        return;
    // stripCatalogKeys left the merged catalog's tree, when it has one, flat and held directly.
    Tok* names = newCatalog.get("/Names");
    Tok* files = names && names->kind == TokDict ? names->get("/EmbeddedFiles") : nullptr;
    Tok* existing = files && files->kind == TokDict ? files->get("/Names") : nullptr;
    const bool both = existing && existing->kind == TokArray && existing->count() >= 2;

    auto merged = std::make_unique<Tok>(TokArray);
    int position = 0;
    if (both)
        for (int i = 0; i + 1 < existing->count(); i += 2) {
            merged->push(sevenDigitKey(position++));
            merged->push(existing->item(i + 1)->clone());
        }
    for (int i = 0; i + 1 < incoming->count(); i += 2) {
        const Tok* key = incoming->item(i);
        Tok* value = incoming->item(i + 1);
        if (value->kind == TokRef) {
            const int n = renumberer.mapIfPresent(value->intValue);
            if (n == 0) {
                outputDebugString(formatString("merge: embedded file %s names a missing object; dropped\n",
                                               std::string(key->textView()).c_str()));
                continue;
            }
            value->oldNumber = value->intValue;
            value->intValue = n;
        } else {
            remapReferences(renumberer, value);
        }
        // Keys of a tree that one document brings alone stay as they were; two trees together are keyed
        // by position, so that equal names of the two files cannot collide.
        merged->push(both ? sevenDigitKey(position++) : key->clone());
        merged->push(value->clone());
    }
    if (!names || names->kind != TokDict) {
        putKey(&newCatalog, "/Names", std::make_unique<Tok>(TokDict));
        names = newCatalog.get("/Names");
    }
    auto tree = std::make_unique<Tok>(TokDict);
    tree->add("/Names", std::move(merged));
    putKey(names, "/EmbeddedFiles", std::move(tree));
    putKey(&newCatalog, "/PageMode", Tok::newName("/UseAttachments"));
}

void Pdf::copyOutlines(PdfObjects& table, int newCatalog, PdfMem& second, ObjectRenumberer& renumberer,
                       const std::u16string& title, int firstPage)
{
    const int page = firstPage > 0 ? renumberer.mapIfPresent(firstPage) : 0;
    const Tok* secondCatalog = catalogOf(second);
    const int secondRoot = outlineRoot(secondCatalog, "Unsupported b file catalog outline");
    const Tok* rootValue = secondRoot ? second.objects.getValue(secondRoot) : nullptr;
    const Tok* count = rootValue && rootValue->kind == TokDict ? rootValue->get("/Count") : nullptr;
    const bool hasItems = count && count->kind == TokNumber && count->getReal() > 0 && rootValue->get("/First");

    // The top-level items of the appended outline, copied with what they reach. Their /Parent (the
    // appended root, which is not carried over) is cut first; appendChildren gives them the new one.
    Vector<int> items(16);
    if (hasItems) {
        const Vector<int> children = outlineChildren(second.objects, secondRoot);
        for (int child : children) {
            PdfObject* o = second.objects.get(child);
            if (Tok* parent = o->value->get("/Parent"); parent && parent->kind == TokRef && o->references)
                o->references->removeExact(parent);
            second.objects.removeKey(o, o->value.get(), "/Parent");
        }
        const int copiedFrom = table.count();
        for (int child : children)
            items.push(renumberer.map(child));
        // What the items brought along is new to the table; the items themselves are listed again when
        // they are linked in below.
        table.registerReferrersFrom(copiedFrom);
    }

    PdfOutlineTreeNoPdfMem outline;
    outline.open(table, newCatalog);
    if (!title.empty() && page > 0) {
        auto* pageDict = table.get(page);
        double top = 792;
        if (pageDict && pageDict->kind == PdfObject::Page) {
            auto* p = static_cast<PageDict*>(pageDict);
            p->readBoxes();
            top = p->height;
        }
        const double left = 0;
        outline.addItem(outline.rootNumber(), title.c_str(), page, &left, &top);
    }
    if (!items.empty())
        outline.appendChildren(outline.rootNumber(), items);
}

bool Pdf::appendRebuilt(PdfMem& first, PdfMem& second, const std::u16string& title)
{
    // Everything that can refuse the merge is checked before anything moves.
    const Tok* firstCatalog = catalogOf(first);
    outlineRoot(firstCatalog, "Unsupported a file catalog outline");
    outlineRoot(catalogOf(second), "Unsupported b file catalog outline");
    checkPages(first);
    checkPages(second);
    if (mergesInPlace(first, firstCatalog))
        return appendInPlace(first, second, title);
    const int secondFirstPage = second.pageList.empty() ? 0 : second.pageList[0]->objectNumber;

    first.clearDecodedStreams();
    second.clearDecodedStreams();
    first.lookupNamedDest(true);
    second.lookupNamedDest(true);

    // The merged catalog is a copy: the target's own catalog stays as it is until the merge is whole.
    auto catalog = std::make_unique<PdfObject>(0, firstCatalog->clone());
    stripCatalogKeys(first.objects, *catalog->value);

    ParentSnapshot firstParents(first), secondParents(second);
    OutlineSnapshot firstOutline(first.objects, outlineRoot(firstCatalog, "Unsupported a file catalog outline"),
                                 true);
    PdfObjects table(first.objects.limits());
    ObjectRenumberer fromFirst(&first.objects, &table);
    ObjectRenumberer fromSecond(&second.objects, &table);
    PdfWriter writer(first);
    try {
        writer.setPagesCount(fromFirst, first);
        // The new root is the first object of the new table.
        const int root = 1;
        PdfObject* rootObject = table.get(root);
        if (!rootObject || !rootObject->isDictionary())
            throw Ex(kSrc, __LINE__, "expected pagesOb");

        // The catalog: its /Pages names the new root, its other references are copied.
        Tok* catalogValue = catalog->value.get();
        for (int i = 0; i < catalogValue->count(); ++i)
            if (Tok* v = catalogValue->item(i); v && v->kind == TokRef)
                v->oldNumber = 0;
        putKey(catalogValue, "/Pages", Tok::newRef(root));
        catalogValue->get("/Pages")->oldNumber = first.pages;
        PdfObject* catalogRaw = catalog.get();
        // The table owns the copy only once it is stored: a copy refused (the object-number limit)
        // is freed here.
        const int newCatalog = fromFirst.copyObject(first.catalog, catalogRaw);
        catalog.release();
        remapReferences(fromFirst, catalogValue);
        catalogValue->setObjectNumber(newCatalog);
        catalogRaw->relistReferences();
        const int info = fromFirst.mapIfPresent(first.info);
        const int encrypt = fromFirst.mapIfPresent(first.encrypt);
        int signature = fromFirst.mapIfPresent(first.signature);

        // The appended pages follow under the same root; /Count becomes the total.
        writer.reparentPages(fromSecond, second, root);
        mergeEmbeddedFiles(fromSecond, second, *catalogValue);
        catalogRaw->relistReferences();
        if (signature == 0 && second.signature > 0)
            signature = fromSecond.mapIfPresent(second.signature);
        table.registerAllReferrers();
        if (!second.pageList.empty())
            copyOutlines(table, newCatalog, second, fromSecond, title, secondFirstPage);

        const int savedCatalog = first.catalog, savedInfo = first.info, savedEncrypt = first.encrypt,
                  savedSignature = first.signature;
        first.catalog = newCatalog;
        first.info = info;
        first.encrypt = encrypt;
        first.signature = signature;
        try {
            first.adoptObjects(table);
        } catch (...) {
            first.catalog = savedCatalog;
            first.info = savedInfo;
            first.encrypt = savedEncrypt;
            first.signature = savedSignature;
            throw;
        }
    } catch (...) {
        fromSecond.rollback();
        fromFirst.rollback();
        firstParents.restore();
        secondParents.restore();
        firstOutline.restore();
        throw;
    }
    // The new table is numbered already (adoptObjects): the next save writes it as it stands, and the
    // next merge adds to it in place.
    first.version = std::max(first.version, second.version);
    return true;
}

bool Pdf::appendInPlace(PdfMem& first, PdfMem& second, const std::u16string& title)
{
    PdfObjects& table = first.objects;
    PdfObject* root = table.get(first.pages);
    PdfObject* catalog = table.get(first.catalog);
    Tok* kids = root->value->get("/Kids");
    const int secondFirstPage = second.pageList.empty() ? 0 : second.pageList[0]->objectNumber;

    // Named destinations: the merge that left this document flat resolved the target's (its catalog
    // keeps no look-up for them any more); the appended file's become explicit before they move.
    second.clearDecodedStreams();
    second.lookupNamedDest(true);

    const int oldCount = table.count();
    const int oldKids = kids->count();
    const Tok* countValue = root->value->get("/Count");
    const int oldPageCount = countValue ? countValue->intValue : oldKids;
    const int oldPages = first.pageList.count();
    const int oldOutlines = first.outlines;
    const int oldSignature = first.signature;
    TokPtr oldCatalog = catalog->value->clone();
    OutlineSnapshot firstOutline(table, first.outlines, false);
    ParentSnapshot secondParents(second);
    ObjectRenumberer fromSecond(&second.objects, &table);
    PdfWriter writer(first);
    try {
        writer.usePagesRoot(*root);
        writer.reparentPages(fromSecond, second, first.pages);
        for (PageDict* page : second.pageList)
            first.pageList.push(page);
        root->modified = true;

        mergeEmbeddedFiles(fromSecond, second, *catalog->value);
        catalog->value->setObjectNumber(first.catalog);
        catalog->relistReferences();
        catalog->modified = true;
        if (first.signature <= 0 && second.signature > 0)
            first.signature = fromSecond.mapIfPresent(second.signature);
        // Only the new objects and the new references of the root and the catalog are listed: the
        // rest of the table is as it was.
        table.registerReferrersFrom(oldCount);
        for (int i = oldKids; i < kids->count(); ++i)
            if (PdfObject* page = table.get(kids->item(i)->intValue))
                page->addReferrer(root->value.get());
        for (Tok* r : *catalog->references)
            if (r && r->kind == TokRef && r->intValue >= oldCount)
                if (PdfObject* target = table.get(r->intValue))
                    target->addReferrer(catalog->value.get());
        if (!second.pageList.empty())
            copyOutlines(table, first.catalog, second, fromSecond, title, secondFirstPage);
        const Tok* outlines = catalog->value->get("/Outlines");
        first.outlines = outlines && outlines->kind == TokRef ? outlines->intValue : 0;
    } catch (...) {
        first.pageList.truncate(oldPages);
        while (kids->count() > oldKids) {
            if (root->references)
                root->references->removeExact(kids->item(kids->count() - 1));
            kids->removeAt(kids->count() - 1);
        }
        if (Tok* count = root->value->get("/Count"))
            count->setInteger(oldPageCount);
        fromSecond.rollback();
        secondParents.restore();
        // What the merge made here (an outline root, a bookmark) goes with it.
        for (int n = oldCount; n < table.count(); ++n)
            if (PdfObject* o = table.get(n)) {
                table.set(n, nullptr);
                delete o;
            }
        table.truncate(oldCount);
        // The catalog's reference list may point into values the failed edit freed, so the old
        // value is not put back through the table (which would read that list): the value is set
        // and every list is made afresh below, which reads no old list.
        catalog->value = std::move(oldCatalog);
        catalog->value->setObjectNumber(first.catalog);
        catalog->relistReferences();
        first.outlines = oldOutlines;
        first.signature = oldSignature;
        table.rebuildReferences();
        firstOutline.restore();
        throw;
    }
    first.version = std::max(first.version, second.version);
    return true;
}

bool Pdf::appendIncremental(PdfMem& first, PdfMem& second)
{
    PdfObjects& objects = first.objects;
    PdfObject* root = first.pages > 0 ? objects.get(first.pages) : nullptr;
    if (!root || !root->isDictionary())
        throw Ex(kSrc, __LINE__, "expected pagesOb");
    Tok* kidsValue = root->value->get("/Kids");
    Tok* kids = resolve(objects, kidsValue);
    if (!kids || kids->kind != TokArray)
        throw Ex(kSrc, __LINE__, "expected /kids");
    PdfObject* kidsOwner = kidsValue->kind == TokRef ? objects.get(kidsValue->intValue) : root;
    // /Count grows on the root and on every ancestor it names (a loop of /Parent ends the walk).
    std::vector<Tok*> counts;
    std::vector<PdfObject*> countOwners;
    std::unordered_set<int> seen;
    for (PdfObject* node = root; node && node->isDictionary() && seen.insert(node->objectNumber).second;) {
        Tok* count = node->value->get("/Count");
        if (!count || count->kind != TokNumber)
            throw Ex(kSrc, __LINE__, "expected /Count on /Pages object");
        counts.push_back(count);
        countOwners.push_back(node);
        const Tok* parent = node->value->get("/Parent");
        node = parent && parent->kind == TokRef ? objects.get(parent->intValue) : nullptr;
    }
    for (const PageDict* page : second.pageList)
        if (!page || !page->value || page->value->kind != TokDict || !page->value->get("/Parent"))
            throw Ex(kSrc, __LINE__, "no /Parent on page object");

    first.clearDecodedStreams();
    second.clearDecodedStreams();
    second.lookupNamedDest(true);

    const int oldCount = objects.count();
    const int oldKids = kids->count();
    const int added = second.pageList.count();
    std::vector<int> oldCounts;
    for (const Tok* c : counts)
        oldCounts.push_back(c->intValue);
    const int oldPages = first.pageList.count();
    ParentSnapshot parents(second);
    ObjectRenumberer renumberer(&second.objects, &objects);
    std::vector<PageDict*> moved;
    try {
        std::vector<int> oldNumbers;
        for (PageDict* page : second.pageList) {
            Tok* parent = page->value->get("/Parent");
            if (page->references)
                page->references->removeExact(parent);
            parent->kind = TokRef;
            parent->intValue = first.pages;
            parent->oldNumber = 0;
            oldNumbers.push_back(page->objectNumber);
            moved.push_back(page);
        }
        for (int old : oldNumbers) {
            const int n = renumberer.map(old);
            auto ref = Tok::newRef(n);
            ref->objectNumber = kidsOwner->objectNumber;
            Tok* raw = ref.get();
            kids->push(std::move(ref));
            if (!kidsOwner->references)
                kidsOwner->references = std::make_unique<TokVector>();
            kidsOwner->references->push(raw);
        }
        // The page's /Parent was taken out of its reference list so that the copy would not follow it
        // into the old tree; it names the target's root now.
        for (PageDict* page : moved) {
            if (!page->references)
                page->references = std::make_unique<TokVector>();
            page->references->push(page->value->get("/Parent"));
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            counts[i]->setInteger(oldCounts[i] + added);
            countOwners[i]->modified = true;
        }
        root->modified = true;
        kidsOwner->modified = true;
        objects.renumberFrom(oldCount);
        objects.registerAllReferrers();
        for (PageDict* page : moved)
            first.pageList.push(page);
    } catch (...) {
        while (kids->count() > oldKids) {
            if (kidsOwner->references)
                kidsOwner->references->removeExact(kids->item(kids->count() - 1));
            kids->removeAt(kids->count() - 1);
        }
        for (size_t i = 0; i < counts.size(); ++i)
            counts[i]->setInteger(oldCounts[i]);
        for (PageDict* page : moved)
            if (page->references)
                page->references->removeExact(page->value->get("/Parent"));
        renumberer.rollback();
        parents.restore();
        first.pageList.truncate(oldPages);
        objects.registerAllReferrers();
        throw;
    }
    first.numbered = true;
    first.version = std::max(first.version, second.version);
    return true;
}
