// Page edits: deleting a page, naming XObjects in a page's resources, adding content streams, and
// stationery (another document's first page drawn under or over pages).
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/model/renumberer.h"
#include "pdflib/read/doclock.h"
#include "pdflib/read/xobjectdict.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfmem";

// The /Pages nodes above a page, nearest first, found through /Parent. A chain that comes back on
// itself ends at the first repeat.
std::vector<int> ancestorsOf(const PdfObjects& objects, const PageDict& page)
{
    std::vector<int> chain;
    std::unordered_set<int> seen{page.objectNumber};
    const Tok* node = page.value.get();
    while (node && node->kind == TokDict) {
        const Tok* parent = node->get("/Parent");
        if (!parent || parent->kind != TokRef || !seen.insert(parent->intValue).second)
            break;
        node = objects.getValue(parent->intValue);
        if (!node || node->kind != TokDict)
            break;
        chain.push_back(parent->intValue);
    }
    return chain;
}

// Whether an object other than `owner` refers to `object`.
bool sharedWithOthers(const PdfObject& object, const PdfObject& owner) noexcept
{
    for (const Tok* root : object.referencedBy)
        if (root && root != owner.value.get() && root->intValue != owner.objectNumber)
            return true;
    return false;
}

} // namespace

void PdfMem::deletePage(int i)
{
    DocLock guard(lock);
    // Callers count pages from 0, as the page list does. The message says so: "page 7 of a document
    // that has 7 pages" reads as a page that exists.
    const int count = pageList.count();
    if (i < 0 || i >= count) {
        const std::string pages = count == 0
                                      ? std::string("the document has no pages")
                                      : formatString("the document's pages are numbered from 0 to %d", count - 1);
        throw Ex(kSrc, __LINE__, formatString("invalid page number %d: %s", i, pages.c_str()));
    }
    PageDict* page = pageList[i];
    // A file without pages is one that common readers (poppler, MuPDF) refuse to open: the last
    // page stays, and so does everything else.
    if (std::all_of(pageList.begin(), pageList.end(), [page](const PageDict* p) { return p == page; }))
        throw Ex(kSrc, __LINE__, "cannot delete the last page: a PDF document needs at least one page");
    // A page that a hostile tree lists twice is one object: every entry goes with it, and each
    // ancestor loses one page per entry, as /Count counted it once per entry.
    int entries = 0;
    for (int k = pageList.count() - 1; k >= 0; --k)
        if (pageList[k] == page) {
            pageList.removeAt(k);
            ++entries;
        }

    // /Count of every /Pages node on the way up counts this page (ISO 32000-1 7.7.3.2), not only
    // the root's; a /Parent chain that misses the root still lowers the root. A /Count that is not a
    // positive number is left alone: there is nothing right to lower it to, and a full save counts
    // the pages afresh anyway.
    std::vector<int> ancestors = ancestorsOf(objects, *page);
    if (pages > 0 && std::find(ancestors.begin(), ancestors.end(), pages) == ancestors.end())
        ancestors.push_back(pages);
    objects.unlinkObject(page);
    for (int n : ancestors) {
        const Tok* node = objects.getValue(n);
        const Tok* count = node && node->kind == TokDict ? node->get("/Count") : nullptr;
        for (int k = 0; k < entries && count && count->kind == TokNumber && count->intValue > 0; ++k)
            objects.decrementCount(n);
    }
    numbered = false;
}

void PdfMem::addXObjectResource(int n, PdfObject* page, const char* prefix, std::string* nameOut)
{
    if (!page || !page->isDictionary())
        throw Ex(kSrc, __LINE__, "invalid obnum");
    if (!prefix)
        prefix = "XS";

    PdfObject* owner = page;
    page->modified = true;
    Tok* resources = page->value->get("/Resources");
    if (!resources || resources->kind == TokNull) {
        objects.setValue(page, page->value.get(), "/Resources", std::make_unique<Tok>(TokDict));
        resources = page->value->get("/Resources");
    } else if (resources->kind == TokRef) {
        owner = objects.get(resources->intValue);
        if (!owner || !owner->value)
            throw Ex(kSrc, __LINE__, "invalid obnum");
        owner->modified = true;
        resources = owner->value.get();
    }
    if (resources->kind != TokDict)
        throw Ex(kSrc, __LINE__, "expected resources dict");

    Tok* xobjects = resources->get("/XObject");
    if (!xobjects || xobjects->kind == TokNull) {
        objects.setValue(owner, resources, "/XObject", std::make_unique<Tok>(TokDict));
        xobjects = resources->get("/XObject");
    } else if (xobjects->kind == TokRef) {
        owner = objects.get(xobjects->intValue);
        if (!owner || !owner->value)
            throw Ex(kSrc, __LINE__, "invalid obnum");
        xobjects = owner->value.get();
    }
    if (xobjects->kind != TokDict)
        throw Ex(kSrc, __LINE__, "expected xob dict");

    std::string key = prefix;
    if (nameOut) {
        for (int k = 0;; ++k) {
            key = formatText("/%s%d", prefix, k);
            if (xobjects->findKey(key) < 0)
                break;
        }
        *nameOut = key;
    }
    objects.setRef(owner, xobjects, key, n);
}

void PdfMem::addContentStream(PdfObject* page, bool over, std::string_view content)
{
    if (!page || !page->isDictionary())
        throw Ex(kSrc, __LINE__, "no contents object for page");
    Tok* dict = page->value.get();
    PdfObject* updated = page;
    Tok* array = nullptr;
    Tok* contents = dict->get("/Contents");
    if (!contents || contents->kind == TokNull) {
        // A page without content (ISO 32000-1 7.7.3.3 makes /Contents optional) gets its array.
        objects.setValue(page, dict, "/Contents", std::make_unique<Tok>(TokArray));
        array = dict->get("/Contents");
    } else if (contents->kind == TokRef) {
        PdfObject* target = objects.get(contents->intValue);
        if (!target || !target->value)
            throw Ex(kSrc, __LINE__, "no contents object for page");
        if (target->value->kind == TokArray && !sharedWithOthers(*target, *page)) {
            updated = target;
            array = target->value.get();
        } else if (target->value->kind == TokArray) {
            // Another page draws the same array: a stream added to it would appear there too. This
            // page gets a copy of its own instead.
            TokPtr copy = target->value->clone();
            objects.setValue(page, dict, "/Contents", std::move(copy));
            array = dict->get("/Contents");
        } else {
            // One stream: the page's /Contents becomes, in place, an array holding that reference.
            const int k = dict->findKey("/Contents");
            TokPtr single = dict->removeAt(k);
            auto wrapped = std::make_unique<Tok>(TokArray, page->objectNumber);
            wrapped->push(std::move(single));
            array = wrapped.get();
            dict->values()->insertAt(k, wrapped.release());
        }
    } else if (contents->kind == TokArray) {
        array = contents;
    } else {
        throw Ex(kSrc, __LINE__, "unexpected /Contents object in page");
    }

    const int n = objects.nextNumber();
    auto stream = std::make_unique<StreamDict>(n);
    if (!stream->bytes.writeBytes(content.data(), static_cast<int>(content.size())))
        throw Ex(kSrc, __LINE__, "out of memory for a content stream");
    stream->value->addInteger("/Length", static_cast<int>(content.size()));
    stream->value->setObjectNumber(n);
    stream->modified = true;
    objects.put(n, std::move(stream));

    auto reference = Tok::newRef(n);
    reference->objectNumber = updated->objectNumber;
    Tok* raw = reference.get();
    if (over)
        array->push(std::move(reference));
    else
        array->pushFront(std::move(reference));
    objects.addReference(updated->objectNumber, raw);
    updated->modified = true;
    page->modified = true;
    if (page->kind == PdfObject::Page)
        static_cast<PageDict*>(page)->contents = dict->get("/Contents");
}

void PdfMem::appendToContents(int n, PdfObject* page, bool over)
{
    std::string name;
    addXObjectResource(n, page, nullptr, &name);
    addContentStream(page, over, formatText(" %s Do\n", name.c_str()));
}

// Content streams often leave the graphics state changed (an unbalanced cm, a clip, a colour), and
// what follows them inherits it. Stationery drawn over the content is therefore put inside a q ... Q
// of its own: a stream holding "q" goes first and the overlay stream starts with "Q", so the XObject
// is drawn in the page's initial state (ISO 32000-1 8.4.2).
void PdfMem::drawStationery(int n, PageDict* page, bool over)
{
    if (!over) {
        appendToContents(n, page, false);
        return;
    }
    std::string name;
    addXObjectResource(n, page, nullptr, &name);
    addContentStream(page, false, "q\n");
    addContentStream(page, true, formatText("Q\n %s Do\n", name.c_str()));
}

int PdfMem::importPageAsXObject(PdfMem& other)
{
    DocLock guard(lock);
    if (&other == this)
        throw Ex(kSrc, __LINE__, "a document cannot be its own stationery");
    if (other.pageList.count() == 0 || !other.pageList[0])
        throw Ex(kSrc, __LINE__, "the stationery document has no pages");
    PageDict* page = other.pageList[0];

    // The content is read first, while every stream of the page is still in `other`: moving the
    // resources below could take one with it.
    std::unique_ptr<XObjectDict> xobject =
        XObjectDict::fromPage(*page, other, 0, page->width, page->height, -1);

    // The objects the resources reach move into this table, numbered after this document's own.
    const int start = objects.nextNumber();
    ObjectRenumberer renumberer(&other.objects, &objects);
    TokVector refs;
    if (Tok* resources = xobject->value->get("/Resources"))
        refs.collectReferences(resources);
    for (Tok* r : refs) {
        const int old = r->intValue;
        int n = 0;
        try {
            n = renumberer.map(old);
        } catch (const Ex&) {
            n = 0; // a reference to a missing object is the null object (ISO 32000-1 7.3.10)
        }
        if (n == 0) {
            r->kind = TokNull;
            r->intValue = 0;
            continue;
        }
        r->oldNumber = old;
        r->intValue = n;
    }
    for (int n = start; n < objects.count(); ++n) {
        PdfObject* o = objects.get(n);
        if (!o)
            continue;
        o->objectNumber = n;
        if (o->value)
            o->value->setObjectNumber(n);
        objects.updateReferrers(n);
    }

    const int n = objects.nextNumber();
    xobject->value->setObjectNumber(n);
    xobject->relistReferences();
    xobject->modified = true;
    objects.put(n, std::move(xobject));
    objects.updateReferrers(n);
    return n;
}

void PdfMem::applyStationery(PdfMem& other, int first, int last, bool over)
{
    DocLock guard(lock);
    const int n = importPageAsXObject(other);
    if (last == -1)
        last = pageList.count();
    for (int i = first < 0 ? 0 : first; i < last && i < pageList.count(); ++i)
        drawStationery(n, pageList[i], over);
    objects.rebuildReferences();
}
