// The structural comparison behind arePdfsMaybeEqual: two documents are "maybe equal" when their page
// trees, the objects the pages reach and their outlines have the same shape, names and integers.
// Strings and object numbers are not compared, so a re-saved copy of a document (new /ID, new dates,
// new numbering) still matches its original.
#include "pdflib/read/pdfmem.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {

uint64_t pairKey(int a, int b) noexcept
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

int refCount(const PdfObject& o) noexcept
{
    return o.references ? o.references->count() : 0;
}

} // namespace

bool PdfMem::compareValues(const Tok* x, const Tok* y)
{
    // Value trees nest as deep as the parser allowed; the walk keeps its own stack anyway.
    std::vector<std::pair<const Tok*, const Tok*>> pending{{x, y}};
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        if (!a || !b) {
            if (a != b)
                return false;
            continue;
        }
        if (a->kind != b->kind)
            return false;
        if (a->kind == TokNumber && a->intValue != b->intValue)
            return false;
        if (a->kind == TokName && a->textView() != b->textView())
            return false;
        if (a->count() != b->count() || a->keyCount() != b->keyCount())
            return false;
        for (int i = a->count() - 1; i >= 0; --i)
            pending.emplace_back(a->item(i), b->item(i));
    }
    return true;
}

// ISO 32000-1 12.3.3: items hang below the root through /First and are chained through /Next. Both
// are followed with a stack of their own and every pair of items is compared once, so a chain of any
// length, or one that loops, ends.
bool PdfMem::compareOutlines(PdfMem& other, int i, int j)
{
    std::vector<std::pair<int, int>> pending{{i, j}};
    std::unordered_set<uint64_t> seen;
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        if (!seen.insert(pairKey(a, b)).second)
            continue;
        const Tok* x = objects.getValue(a);
        const Tok* y = other.objects.getValue(b);
        if (!compareValues(x, y))
            return false;
        if (!x || !y || x->kind != TokDict)
            continue;
        const Tok* tx = x->get("/Title");
        const Tok* ty = y->get("/Title");
        if (tx && ty && tx->textView() != ty->textView())
            return false;
        for (const char* key : {"/Next", "/First"}) {
            const Tok* nx = x->get(key);
            const Tok* ny = y->get(key);
            if (nx && ny)
                pending.emplace_back(nx->intValue, ny->intValue);
        }
    }
    return true;
}

std::unique_ptr<PdfObject> PdfMem::takeOutForCompare(int n)
{
    PdfObject* o = objects.get(n);
    if (!o)
        return nullptr;
    objects.set(n, nullptr);
    // What it refers to forgets it, so that no list of the objects left behind points into it.
    if (o->references && o->value)
        for (const Tok* r : *o->references)
            if (PdfObject* target = r ? objects.get(r->intValue) : nullptr; target)
                target->referencedBy.removeExact(o->value.get());
    if (o->kind == PdfObject::Page)
        while (pageList.removeItem(static_cast<PageDict*>(o))) {
        }
    return std::unique_ptr<PdfObject>(o);
}

// Each pair of objects leaves the two tables when it is reached, so a reference back to an object
// already being compared finds both sides absent (equal) and cycles end. The walk over the references
// keeps its own stack: a chain of objects as long as the document is fine.
bool PdfMem::compareObjects(int n, PdfMem& other, int m)
{
    struct Frame {
        std::unique_ptr<PdfObject> x;
        std::unique_ptr<PdfObject> y;
        int next = 0;
    };
    std::vector<Frame> stack;

    // Compares one pair and, when it has references to follow, pushes it. False on a difference.
    auto enter = [&](int a, int b) -> bool {
        PdfObject* x = objects.get(a);
        PdfObject* y = other.objects.get(b);
        if (!x || !y)
            return !x && !y;
        if (x->kind != y->kind)
            return false;
        Frame frame;
        frame.x = takeOutForCompare(a);
        frame.y = other.takeOutForCompare(b);
        if (!frame.y)
            return true; // the same object of the same document
        if (!compareValues(frame.x->value.get(), frame.y->value.get()) || refCount(*frame.x) != refCount(*frame.y))
            return false;
        if (refCount(*frame.x) > 0)
            stack.push_back(std::move(frame));
        return true;
    };

    if (!enter(n, m))
        return false;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= refCount(*top.x)) {
            stack.pop_back();
            continue;
        }
        const Tok* rx = (*top.x->references)[top.next];
        const Tok* ry = (*top.y->references)[top.next];
        ++top.next;
        if (!enter(rx ? rx->intValue : 0, ry ? ry->intValue : 0))
            return false;
    }
    return true;
}

bool PdfMem::isMaybeEqual(PdfMem& other)
{
    if (pageList.count() != other.pageList.count())
        return false;
    if (!compareOutlines(other, outlines, other.outlines))
        return false;
    // The numbers first: comparing one page takes out every page it reaches (through /Parent).
    std::vector<std::pair<int, int>> pagePairs;
    for (int i = 0; i < pageList.count(); ++i)
        pagePairs.emplace_back(pageList[i]->objectNumber, other.pageList[i]->objectNumber);
    for (auto [a, b] : pagePairs)
        if (!compareObjects(a, other, b))
            return false;
    return true;
}
