// Finding the catalog and walking the page tree into the flat page list.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/text.h"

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

bool hasPagesRef(const Tok* value)
{
    const Tok* pagesRef = value ? value->get("/Pages") : nullptr;
    return pagesRef && pagesRef->kind == TokRef;
}

} // namespace

void PdfMem::loadCatalogAndPages()
{
    const int trailerRoot = catalog;
    catalog = pages = outlines = 0;
    pageList.truncate(0);

    objects.registerAllReferrers();

    // The catalog is the trailer's /Root: an incremental update may add a newer catalog under a
    // higher number. The lowest-numbered /Catalog stands in only when /Root is missing or broken.
    int chosen = 0;
    const Tok* root = trailerRoot > 0 ? objects.getValue(trailerRoot) : nullptr;
    if (root && root->kind == TokDict && hasPagesRef(root)) {
        chosen = trailerRoot;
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
    };
    std::vector<Frame> stack;
    std::unordered_set<int> walked;

    // Visits node n: a page joins the list; a /Pages node pushes its kids. False ends the walk.
    auto visit = [&](int n) -> bool {
        PdfObject* node = objects.get(n);
        if (n <= 0 || !node || !node->value)
            return true;
        Tok* value = node->value.get();
        if (value->kind != TokDict)
            throw Ex(kSrc, __LINE__, "Expected /Type to be either /Pages or Page object");
        const Tok* type = value->get("/Type");
        if (!type) {
            objects.setValue(node, value, "/Type", Tok::newName("/Pages"));
            type = value->get("/Type");
        }
        if (type->kind != TokName)
            throw Ex(kSrc, __LINE__, "Expected /Type to be either /Pages or Page object");
        if (type->equals("/Page")) {
            if (node->kind != PdfObject::Page)
                throw Ex(kSrc, __LINE__, "expecting page dict");
            pageList.push(static_cast<PageDict*>(node));
            return true;
        }
        if (!type->equals("/Pages"))
            throw Ex(kSrc, __LINE__, "Expected /Type to be either /Pages or Page object");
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
        stack.push_back({kids, 0});
        return true;
    };

    if (!visit(root))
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
        if (!visit(item->intValue))
            return false;
    }
    return true;
}
