// Named destinations, and the /Info and /Metadata look-ups.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"

#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfmem";

// A value given directly or through a reference; null when the reference leads nowhere.
const Tok* resolved(const PdfObjects& objects, const Tok* v) noexcept
{
    if (v && v->kind == TokRef)
        return objects.getValue(v->intValue);
    return v;
}

const Tok* resolvedDict(const PdfObjects& objects, const Tok* v) noexcept
{
    v = resolved(objects, v);
    return v && v->kind == TokDict ? v : nullptr;
}

bool sameKey(const Tok* a, const Tok* b) noexcept
{
    // The token text with its delimiters: a literal string and the hex string of the same bytes
    // are different keys.
    return a && b && a->kind == b->kind && a->textView() == b->textView();
}

} // namespace

// Name trees, ISO 32000-1 7.9.6. /Limits is not trusted to prune: producers get it wrong. The walk
// keeps its own stack and visits a node once, so /Kids leading back up the tree end it.
int PdfMem::walkNameTree(const Tok* key, const Tok* node)
{
    const Tok* value = findNameTreeValue(key, node);
    if (!value)
        return 0;
    if (value->kind != TokRef)
        throw Ex(kSrc, __LINE__, "invalid type in name tree");
    return value->intValue;
}

// The value stored under `key`, as it stands (a reference or a direct value); null when none.
const Tok* PdfMem::findNameTreeValue(const Tok* key, const Tok* node)
{
    struct Frame {
        const Tok* kids;
        int next;
    };
    std::vector<Frame> stack;
    std::unordered_set<const Tok*> visited;

    // Searches one node's /Names and pushes its /Kids; returns the match or null.
    auto visit = [&](const Tok* n) -> const Tok* {
        if (!n || n->kind != TokDict || !visited.insert(n).second)
            return nullptr;
        if (const Tok* names = resolved(objects, n->get("/Names")); names && names->kind == TokArray) {
            for (int i = 0; i + 1 <= names->count(); i += 2) {
                if (!sameKey(names->item(i), key))
                    continue;
                const Tok* value = names->item(i + 1);
                if (!value)
                    throw Ex(kSrc, __LINE__, "invalid type in name tree");
                return value;
            }
        }
        if (const Tok* kids = resolved(objects, n->get("/Kids")); kids && kids->kind == TokArray)
            stack.push_back({kids, 0});
        return nullptr;
    };

    if (const Tok* found = visit(node))
        return found;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.kids->count()) {
            stack.pop_back();
            continue;
        }
        const Tok* kid = top.kids->item(top.next++);
        if (!kid || kid->kind != TokRef)
            throw Ex(kSrc, __LINE__, "invalid type in name tree");
        if (const Tok* found = visit(objects.getValue(kid->intValue)))
            return found;
    }
    return nullptr;
}

// ISO 32000-1 12.3.2.3: a destination may be named, by a name through the catalog's /Dests (PDF 1.1)
// or by a string through the /Dests name tree. Both are resolved here into the explicit destination,
// the /D of the object the name leads to.
void PdfMem::lookupNamedDest()
{
    const Tok* root = objects.getValue(catalog);
    if (!root || root->kind != TokDict)
        return;
    const Tok* dests = resolvedDict(objects, root->get("/Dests"));
    const Tok* names = resolvedDict(objects, root->get("/Names"));
    const Tok* tree = names ? resolvedDict(objects, names->get("/Dests")) : nullptr;
    if (!dests && !tree)
        return;

    for (int i = 1; i < objects.count(); ++i) {
        PdfObject* o = objects.get(i);
        if (!o || !o->isDictionary())
            continue;
        const Tok* dest = o->value->get("/Dest");
        if (!dest)
            continue;
        const Tok* entry = nullptr;
        if (dest->kind == TokString && tree) {
            entry = findNameTreeValue(dest, tree);
            if (!entry)
                throw Ex(kSrc, __LINE__, "invalid name found in /Dest, with no corresponding entry in Name tree");
        } else if (dest->kind == TokName && dests) {
            entry = dests->get(dest->textView());
            if (!entry)
                throw Ex(kSrc, __LINE__, "expecting ob ref for name");
        } else {
            continue;
        }
        const Tok* target = resolved(objects, entry);
        if (!target)
            throw Ex(kSrc, __LINE__, "invalid object num");
        // A named destination is an explicit destination (an array) or a dictionary whose /D is one
        // (ISO 32000-1 12.3.2.3); either may stand directly in the tree or behind a reference.
        const Tok* d = target->kind == TokArray ? target
            : target->kind == TokDict              ? resolved(objects, target->get("/D"))
                                                   : nullptr;
        if (!d)
            throw Ex(kSrc, __LINE__, "no /D ");
        TokPtr copy = d->clone();
        copy->ownText();
        objects.setValue(o, o->value.get(), "/Dest", std::move(copy));
    }
}

// A /Info that names a missing object (or one that is no dictionary) counts as absent, so that a file
// that opens can also be saved; with `create` a fresh dictionary takes its place.
Tok* PdfMem::getInfoDict(bool create)
{
    if (Tok* value = info > 0 ? objects.getValue(info) : nullptr; value && value->kind == TokDict)
        return value;
    if (!create)
        return nullptr;
    PdfObject* o = newObject();
    info = o->objectNumber;
    return o->value.get();
}

PdfObject* PdfMem::getMetadataStream()
{
    const Tok* root = objects.getValue(catalog);
    const Tok* ref = root && root->kind == TokDict ? root->get("/Metadata") : nullptr;
    if (!ref || ref->kind != TokRef || ref->intValue <= 0)
        return nullptr;
    // Dangling: ISO 32000-1 7.3.10 makes a reference to a missing object the null object.
    return objects.get(ref->intValue);
}
