// Named destinations, and the /Info and /Metadata look-ups.
#include "pdflib/read/pdfmem.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"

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

namespace {

// Values nested deeper than this are not searched for named destinations.
constexpr int kMaxDestinationDepth = 64;

bool isDestinationName(const Tok* d) noexcept
{
    return d && (d->kind == TokString || d->kind == TokName);
}

} // namespace

// ISO 32000-1 12.3.2.3: a destination may be named, by a name through the catalog's /Dests (PDF 1.1)
// or by a string through the /Dests name tree. Returns the explicit destination the name leads to:
// an array that stands in the look-up, or the /D of a dictionary that does (each may be given
// directly or behind a reference). Throws Ex, with what is wrong, when it leads nowhere.
const Tok* PdfMem::namedDestination(const Tok* name, const Tok* dests, const Tok* tree)
{
    const Tok* entry = nullptr;
    if (name->kind == TokString && tree) {
        entry = findNameTreeValue(name, tree);
        if (!entry)
            throw Ex(kSrc, __LINE__, "invalid name found in /Dest, with no corresponding entry in Name tree");
    } else if (name->kind == TokName && dests) {
        entry = dests->get(name->textView());
        if (!entry)
            throw Ex(kSrc, __LINE__, "expecting ob ref for name");
    } else {
        return nullptr;
    }
    const Tok* target = resolved(objects, entry);
    if (!target)
        throw Ex(kSrc, __LINE__, "invalid object num");
    const Tok* d = target->kind == TokArray ? target
        : target->kind == TokDict              ? resolved(objects, target->get("/D"))
                                               : nullptr;
    if (!d || d->kind != TokArray)
        throw Ex(kSrc, __LINE__, "no /D ");
    return d;
}

// Every named destination of the document, as a /Dest or as the /D of a GoTo action under /A (held
// directly or as an object of its own), at any depth of any object's value, is replaced by a copy of
// the explicit destination it names. A name that leads nowhere throws, or with `dropUnresolved` goes
// with a trace: the /Dest, or the whole /A, so that a merge keeps no link into a name table it does
// not carry over.
void PdfMem::lookupNamedDest(bool dropUnresolved)
{
    const Tok* root = objects.getValue(catalog);
    if (!root || root->kind != TokDict)
        return;
    const Tok* dests = resolvedDict(objects, root->get("/Dests"));
    const Tok* names = resolvedDict(objects, root->get("/Names"));
    const Tok* tree = names ? resolvedDict(objects, names->get("/Dests")) : nullptr;
    if (!dests && !tree && !dropUnresolved)
        return;

    // The copy of the destination `name` leads to; null when it leads nowhere (traced when it goes).
    auto explicitCopy = [&](const Tok* name, int n) -> TokPtr {
        std::string reason = "no look-up for it";
        try {
            if (const Tok* d = namedDestination(name, dests, tree))
                return d->clone();
        } catch (const Ex& e) {
            if (!dropUnresolved)
                throw;
            reason = toNarrow(e.getMessageW());
        }
        if (dropUnresolved)
            outputDebugString(formatString("destination %s of object %d leads nowhere (%s); dropped\n",
                                           std::string(name->textView()).c_str(), n, reason.c_str()));
        return nullptr;
    };

    struct Item {
        Tok* value;
        int depth;
    };
    std::vector<Item> stack;
    for (int n = 1; n < objects.count(); ++n) {
        PdfObject* o = objects.get(n);
        if (!o || !o->value)
            continue;
        stack.assign(1, {o->value.get(), 0});
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            Tok* v = item.value;
            if (!v || (v->kind != TokDict && v->kind != TokArray) || item.depth > kMaxDestinationDepth)
                continue;
            if (v->kind == TokDict) {
                if (const Tok* dest = v->get("/Dest"); isDestinationName(dest)) {
                    if (TokPtr copy = explicitCopy(dest, n))
                        objects.setValue(o, v, "/Dest", std::move(copy));
                    else if (dropUnresolved)
                        objects.removeKey(o, v, "/Dest");
                }
                Tok* a = v->get("/A");
                PdfObject* actionHolder = o;
                if (a && a->kind == TokRef) {
                    actionHolder = objects.get(a->intValue);
                    a = actionHolder && actionHolder->isDictionary() ? actionHolder->value.get() : nullptr;
                }
                const Tok* s = a && a->kind == TokDict ? a->get("/S") : nullptr;
                if (s && s->isName("/GoTo")) {
                    if (const Tok* d = a->get("/D"); isDestinationName(d)) {
                        if (TokPtr copy = explicitCopy(d, n))
                            objects.setValue(actionHolder, a, "/D", std::move(copy));
                        else if (dropUnresolved)
                            objects.removeKey(o, v, "/A");
                    }
                }
            }
            for (int i = 0; i < v->count(); ++i)
                stack.push_back({v->item(i), item.depth + 1});
        }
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
