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
int PdfMem::adoptDirectValue(TokPtr value)
{
    const int n = std::max({objects.count(), xref.count(), 1});
    value->setObjectNumber(n);
    auto references = std::make_unique<TokVector>();
    references->collectReferences(value.get());
    auto object = std::make_unique<PdfObject>(n, std::move(value), std::move(references));
    object->modified = true;
    objects.put(n, std::move(object));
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

void PdfMem::loadCatalogAndPages()
{
    const int trailerRoot = catalog;
    catalog = pages = outlines = 0;
    pageList.truncate(0);

    objects.registerAllReferrers();

    // The catalog is the trailer's /Root: an incremental update may add a newer catalog under a
    // higher number. A /Root written as a dictionary in the trailer is taken as given. The
    // lowest-numbered /Catalog stands in only when /Root is missing or broken.
    int chosen = 0;
    const Tok* root = trailerRoot > 0 ? objects.getValue(trailerRoot) : nullptr;
    if (root && root->kind == TokDict && hasPageTree(root)) {
        chosen = trailerRoot;
    } else if (directRoot_ && hasPageTree(directRoot_.get())) {
        chosen = adoptDirectValue(directRoot_->clone());
        warn(formatString("the trailer's /Root is a direct dictionary; it is taken as object %d", chosen));
    } else {
        int fallback = 0;
        for (int n = 1; n < objects.count() && fallback == 0; ++n)
            if (isCatalog(objects.getValue(n)))
                fallback = n;
        if (fallback == 0 && root && root->kind == TokDict)
            fallback = trailerRoot;
        chosen = fallback;
        if (chosen != 0)
            warn(formatString("the trailer's /Root is missing or broken; object %d is taken as the catalog", chosen));
    }
    if (chosen == 0)
        throw Ex(kSrc, __LINE__, "no catalog object found");
    adoptDirectPageTree(chosen);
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

// Depth first, /Kids in array order. The walk keeps its own stack, and a /Pages node is walked once:
// a tree that leads back into itself ends instead of recursing for ever.
bool PdfMem::loadPageTree(int root)
{
    struct Frame {
        const Tok* kids;
        int next;
        int node;
    };
    std::vector<Frame> stack;
    std::unordered_set<int> walked;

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
            if (!hasKids && node->kind == PdfObject::Plain) {
                // Pages are PageDicts from the start when their /Type says so; this one becomes
                // one now, keeping its value (and so every referrer entry that points at it).
                auto page = PageDict::fromObject(&objects, n, std::move(node->value), std::move(node->references));
                page->modified = true;
                node = objects.put(n, std::move(page));
                value = node->value.get();
                type = value->get("/Type");
            }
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
        const Tok* kids = value->get("/Kids");
        if (!kids)
            throw Ex(kSrc, __LINE__, "Expected /Kids present ");
        if (kids->kind == TokRef) {
            kids = objects.getValue(kids->intValue);
            if (!kids)
                throw Ex(kSrc, __LINE__, "Expected a kids object ");
        }
        stack.push_back({kids, 0, n});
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
        const Tok* item = top.kids->item(top.next++);
        if (!item)
            throw Ex(kSrc, __LINE__, "Invalid Kids array");
        const int parent = top.node;
        if (!visit(item->intValue, parent))
            return false;
    }
    return true;
}
