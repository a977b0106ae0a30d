// Finding the catalog and walking the page tree into the flat page list.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/model/tokvector.h"

#include <algorithm>

#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfmem";

bool isCatalog(const Tok* value)
{
    if (!value || value->kind != TokDict)
        return false;
    const Tok* type = value->get("/Type");
    return type && type->kind == TokName && type->equals("/Catalog");
}

// A page tree under /Pages: a reference, or a dictionary written in place.
bool hasPageTree(const Tok* value)
{
    const Tok* tree = value ? value->get("/Pages") : nullptr;
    return tree && (tree->kind == TokRef || tree->kind == TokDict);
}

} // namespace

// Some writers put a dictionary in place where an object is expected (a catalog's /Pages, a
// trailer's /Root). It becomes an object of its own under a new number, so that the page walk and
// the writer, which work with object numbers, take it as it is.
int PdfMem::adoptDirectValue(TokPtr value, bool listReferrers)
{
    const int n = std::max({objects.count(), xref.count(), 1});
    value->setObjectNumber(n);
    auto references = std::make_unique<TokVector>();
    references->collectReferences(value.get());
    auto object = std::make_unique<PdfObject>(n, std::move(value), std::move(references));
    object->modified = true;
    objects.put(n, std::move(object));
    if (listReferrers)
        objects.updateReferrers(n);
    return n;
}

// A catalog whose /Pages is a dictionary: the dictionary becomes an object, and the pages below it
// whose /Parent names an object the file does not hold name that object instead.
void PdfMem::adoptDirectPageTree(int catalogNumber)
{
    PdfObject* holder = objects.get(catalogNumber);
    Tok* direct = holder && holder->value ? holder->value->get("/Pages") : nullptr;
    if (!direct || direct->kind != TokDict)
        return;
    const int tree = adoptDirectValue(direct->clone());
    objects.setRef(holder, holder->value.get(), "/Pages", tree);
    holder->modified = true;
    warn(formatString("the catalog's /Pages is a direct dictionary; it is taken as object %d", tree));
    const Tok* kids = objects.getValue(tree)->get("/Kids");
    if (kids && kids->kind == TokRef)
        kids = objects.getValue(kids->intValue);
    for (int i = 0; kids && kids->kind == TokArray && i < kids->count(); ++i) {
        const Tok* kid = kids->item(i);
        PdfObject* page = kid && kid->kind == TokRef ? objects.get(kid->intValue) : nullptr;
        if (!page || !page->value || page->value->kind != TokDict)
            continue;
        const Tok* parent = page->value->get("/Parent");
        if (parent && parent->kind == TokRef && !objects.getValue(parent->intValue))
            objects.setRef(page, page->value.get(), "/Parent", tree);
    }
}

// The page-tree root a catalog can no longer name: a /Pages node without a /Parent. Where a file
// holds several, the one that counts the most pages is taken (the lowest number among equals).
// 0 when there is none.
int PdfMem::findPageTreeRoot() const
{
    int best = 0, bestCount = -1;
    for (int n = 1; n < objects.count(); ++n) {
        const Tok* v = objects.getValue(n);
        const Tok* type = v && v->kind == TokDict ? v->get("/Type") : nullptr;
        if (!type || !type->isName("/Pages") || v->get("/Parent") || !v->get("/Kids"))
            continue;
        const Tok* count = v->get("/Count");
        const int c = count && count->kind == TokNumber ? count->intValue : 0;
        if (c > bestCount) {
            best = n;
            bestCount = c;
        }
    }
    return best;
}

// The catalog is the newest trailer's /Root, whether it names an object or is written in place:
// an incremental update may add a newer catalog under a higher number. Failing that: the older form
// of /Root, the lowest-numbered /Catalog with a page tree, any /Catalog, a /Root without a page
// tree; and where nothing names a catalog, the dictionary whose /Pages names the page-tree root, or
// a new catalog over that root. 0 when the file holds neither a catalog nor a page tree.
int PdfMem::chooseCatalog(int trailerRoot)
{
    const Tok* root = trailerRoot > 0 ? objects.getValue(trailerRoot) : nullptr;
    const bool rootUsable = root && root->kind == TokDict && hasPageTree(root);
    const bool directUsable = directRoot_ && hasPageTree(directRoot_.get());
    // The direct /Root is consumed here: a later load of the same document (a full save adopts
    // the renumbered table) finds its catalog under the number it was given now.
    auto adoptDirectRoot = [&] {
        const int n = adoptDirectValue(std::move(directRoot_));
        warn(formatString("the trailer's /Root is a direct dictionary; it is taken as object %d", n));
        return n;
    };
    if (directUsable && (directRootIsNewest_ || !rootUsable))
        return adoptDirectRoot();
    directRoot_.reset();
    if (rootUsable)
        return trailerRoot;

    int withTree = 0, anyCatalog = 0;
    for (int n = 1; n < objects.count() && withTree == 0; ++n) {
        const Tok* v = objects.getValue(n);
        if (!isCatalog(v))
            continue;
        if (anyCatalog == 0)
            anyCatalog = n;
        if (hasPageTree(v))
            withTree = n;
    }
    int chosen = withTree != 0 ? withTree : anyCatalog;
    if (chosen == 0 && root && root->kind == TokDict)
        chosen = trailerRoot;
    if (chosen != 0) {
        warn(formatString("the trailer's /Root is missing or broken; object %d is taken as the catalog", chosen));
        return chosen;
    }

    const int tree = findPageTreeRoot();
    if (tree == 0)
        return 0;
    for (int n = 1; n < objects.count(); ++n) {
        PdfObject* o = objects.get(n);
        const Tok* v = o && o->value && o->value->kind == TokDict ? o->value.get() : nullptr;
        const Tok* pagesKey = v ? v->get("/Pages") : nullptr;
        if (!pagesKey || pagesKey->kind != TokRef || pagesKey->intValue != tree || v->get("/Type"))
            continue;
        objects.setValue(o, o->value.get(), "/Type", Tok::newName("/Catalog"));
        warn(formatString("no catalog is named; object %d, whose /Pages is the page tree, is taken as it", n));
        return n;
    }
    auto made = std::make_unique<Tok>(TokDict);
    made->addName("/Type", "/Catalog");
    made->addRef("/Pages", tree);
    const int n = adoptDirectValue(std::move(made));
    warn(formatString("no catalog is found; object %d is made over the page tree %d", n, tree));
    return n;
}

// A catalog whose /Pages is missing or names no dictionary is given the page-tree root the file
// holds, when it holds one; else the load says what is missing.
void PdfMem::findLostPageTree(int catalogNumber)
{
    PdfObject* holder = objects.get(catalogNumber);
    if (!holder || !holder->value || holder->value->kind != TokDict)
        return;
    const Tok* tree = holder->value->get("/Pages");
    if (tree && tree->kind == TokRef)
        if (const Tok* v = objects.getValue(tree->intValue); v && v->kind == TokDict)
            return;
    const int found = findPageTreeRoot();
    if (found == 0)
        return;
    objects.setRef(holder, holder->value.get(), "/Pages", found);
    warn(formatString("the catalog's /Pages names no page tree; object %d, a /Pages without a /Parent, is taken", found));
}

void PdfMem::loadCatalogAndPages()
{
    const int trailerRoot = catalog;
    catalog = pages = outlines = 0;
    pageList.truncate(0);

    objects.registerAllReferrers();

    const int chosen = chooseCatalog(trailerRoot);
    if (chosen == 0)
        throw Ex(kSrc, __LINE__, "no catalog object found");
    adoptDirectPageTree(chosen);
    findLostPageTree(chosen);
    setCatalog(chosen, objects.getValue(chosen));

    if (!loadPageTree(pages))
        throw Ex(kSrc, __LINE__, "could not load pages tree");

    const bool keepSignatureKeys = isSigned();
    for (PageDict* page : pageList) {
        page->table = &objects;
        page->addInheritedPageAttributes();
        page->readBoxes();
        if (!keepSignatureKeys)
            for (const char* key : {"/StructParents", "/PieceInfo", "/B"})
                objects.removeKeyOf(page->objectNumber, key);
    }
}

// A page or /Pages node written in place in a /Kids array becomes an object of its own, and the
// array names it: the page list, the writer and every page operation work with object numbers.
// Its /Parent is the node whose /Kids holds it. The holder's reference list still names what the
// item held: it is emptied here and listed anew once the walk is done (see loadPageTree), which
// keeps a /Kids array of many such items linear. Returns the new number.
int PdfMem::adoptDirectKid(int holderNumber, Tok& kids, int i, int parent)
{
    PdfObject* holder = objects.get(holderNumber);
    TokPtr copy = kids.item(i)->clone();
    // Referrers are listed once for the whole tree when the walk is done (a target's list is
    // searched on every addition: one by one, many kids naming one parent would take quadratic time).
    Tok* parentKey = copy->get("/Parent");
    if (!parentKey)
        copy->addRef("/Parent", parent);
    else if (parentKey->kind == TokRef)
        parentKey->intValue = parent;
    const int n = adoptDirectValue(std::move(copy), false);
    if (parentKey && parentKey->kind != TokRef) {
        PdfObject* kid = objects.get(n);
        objects.setRef(kid, kid->value.get(), "/Parent", parent);
    }
    if (holder->references)
        holder->references->truncate(0);
    auto reference = Tok::newRef(n);
    reference->objectNumber = holderNumber;
    kids.setItem(i, std::move(reference));
    holder->modified = true;
    warn(formatString("a /Kids item of page tree node %d is a direct dictionary; it is taken as object %d", parent, n));
    return n;
}

// Depth first, /Kids in array order. The walk keeps its own stack, and a /Pages node is walked once:
// a tree that leads back into itself ends instead of recursing for ever.
bool PdfMem::loadPageTree(int root)
{
    struct Frame {
        Tok* kids;
        int next;
        int node;
        int holder; // the object whose value holds kids: the node, or an array object of its own
    };
    std::vector<Frame> stack;
    std::unordered_set<int> walked;
    std::vector<int> holdersOfAdoptedKids;

    // Visits node n: a page joins the list; a /Pages node pushes its kids. False ends the walk.
    // A node that names an object the document does not hold would drop its pages silently: the
    // open fails instead, saying which.
    auto visit = [&](int n, int parent) -> bool {
        if (n <= 0)
            return true;
        PdfObject* node = objects.get(n);
        if (!node || !node->value) {
            std::string what = parent == 0 ? formatString("page tree root %d is missing", n)
                                           : formatString("page tree node %d names object %d, which is missing", parent, n);
            if (const auto failed = loadFailures_.find(n); failed != loadFailures_.end())
                what += " (" + failed->second + ")";
            throw Ex(kSrc, __LINE__, what);
        }
        Tok* value = node->value.get();
        if (value->kind != TokDict)
            throw Ex(kSrc, __LINE__, "Expected /Type to be either /Pages or Page object");
        // The catalog is no node of its own page tree, whatever a damaged /Pages or /Kids says: taken
        // for a page, it would be rewritten as one.
        if (const Tok* t = value->get("/Type"); n == catalog || (t && t->isName("/Catalog")))
            throw Ex(kSrc, __LINE__, formatString("the page tree leads to the catalog (object %d)", n));
        // A node whose /Type is missing or wrong is what its structure says: a node with /Kids holds
        // pages, one without is a page. Its /Type is set to match.
        const Tok* type = value->get("/Type");
        if (!type || !(type->isName("/Page") || type->isName("/Pages"))) {
            const bool hasKids = value->get("/Kids") != nullptr;
            if (type)
                warn(formatString("page tree node %d has /Type %s; it is taken as %s", n,
                                  type->toStdString().c_str(), hasKids ? "/Pages" : "/Page"));
            objects.setValue(node, value, "/Type", Tok::newName(hasKids ? "/Pages" : "/Page"));
            node->modified = true;
            type = value->get("/Type");
        }
        if (type->equals("/Page") && node->kind == PdfObject::Plain) {
            // Pages are PageDicts from the start when their /Type says so; this one (its /Type
            // inferred, or written in place in /Kids) becomes one now, keeping its value and so
            // every referrer entry that points at it.
            auto page = PageDict::fromObject(&objects, n, std::move(node->value), std::move(node->references));
            page->modified = true;
            node = objects.put(n, std::move(page));
            value = node->value.get();
            type = value->get("/Type");
        }
        if (type->equals("/Page")) {
            if (node->kind != PdfObject::Page)
                throw Ex(kSrc, __LINE__, "expecting page dict");
            pageList.push(static_cast<PageDict*>(node));
            return true;
        }
        if (!walked.insert(n).second) {
            warn(formatString("page tree node %d is reached twice; its second visit is skipped", n));
            return true;
        }
        Tok* kids = value->get("/Kids");
        if (!kids)
            throw Ex(kSrc, __LINE__, "Expected /Kids present ");
        int holder = n;
        if (kids->kind == TokRef) {
            holder = kids->intValue;
            kids = objects.getValue(holder);
            if (!kids)
                throw Ex(kSrc, __LINE__, "Expected a kids object ");
        }
        stack.push_back({kids, 0, n, holder});
        return true;
    };

    if (!visit(root, 0))
        return false;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.kids->count()) {
            stack.pop_back();
            continue;
        }
        const int at = top.next++;
        const Tok* item = top.kids->item(at);
        if (!item)
            throw Ex(kSrc, __LINE__, "Invalid Kids array");
        const int parent = top.node;
        int kid = item->intValue;
        if (item->kind == TokDict) {
            kid = adoptDirectKid(top.holder, *top.kids, at, parent);
            if (holdersOfAdoptedKids.empty() || holdersOfAdoptedKids.back() != top.holder)
                holdersOfAdoptedKids.push_back(top.holder);
        }
        if (!visit(kid, parent))
            return false;
    }
    // The holders refer to the adopted kids now, and no longer to what the kids name.
    for (int holder : holdersOfAdoptedKids)
        objects.get(holder)->relistReferences();
    if (!holdersOfAdoptedKids.empty())
        objects.registerAllReferrers();
    return true;
}
