#include "pdflib/doc/outline.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/model/pdfobjects.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfoutlinetree";

// Object n when it is a dictionary (anything else cannot be an outline item).
PdfObject* itemObject(const PdfObjects& table, int n) noexcept
{
    PdfObject* o = n > 0 ? table.get(n) : nullptr;
    return o && o->isDictionary() ? o : nullptr;
}

// The item that `key` of object n leads to; 0 when the key is missing, not a reference, or leads to
// anything but a dictionary object.
int linkOf(const PdfObjects& table, int n, std::string_view key) noexcept
{
    const PdfObject* o = itemObject(table, n);
    const Tok* link = o ? o->value->get(key) : nullptr;
    return link && link->kind == TokRef && itemObject(table, link->intValue) ? link->intValue : 0;
}

// A flag per object number for one walk.
std::vector<char> seenSet(const PdfObjects& table)
{
    return std::vector<char>(static_cast<size_t>(table.count()) + 1, 0);
}

// Adds `value` under `key` to object o's dictionary, which must not hold the key.
void addRaw(PdfObject* o, std::string_view key, TokPtr value)
{
    Tok* dictionary = o->value.get();
    value->setObjectNumber(o->objectNumber);
    dictionary->add(key, std::move(value));
    dictionary->key(dictionary->keyCount() - 1)->objectNumber = o->objectNumber;
    o->modified = true;
}

// Sets the link `key` of o to item m (m = 0 removes it), touching nothing when it already holds that
// reference and the reference is in o's reference list. Only o's own reference list is kept here:
// the referrer lists of the targets are rebuilt once by the caller when this returns true.
// (Re-registering link by link would scan the referrer list of a parent once per child, which is
// quadratic for a wide outline.)
bool putLink(PdfObjects& table, PdfObject* o, std::string_view key, int m)
{
    Tok* dictionary = o->value.get();
    const int i = dictionary->findKey(key);
    Tok* current = i >= 0 ? dictionary->item(i) : nullptr;
    if (m == 0) {
        if (!current)
            return false;
        table.removeAt(o, dictionary, i);
        return true;
    }
    if (current && current->kind == TokRef) {
        const bool listed = o->references && o->references->contains(current);
        if (current->intValue == m && listed)
            return false;
        if (current->intValue != m) {
            current->intValue = m;
            current->oldNumber = 0;
            o->modified = true;
        }
        current->objectNumber = o->objectNumber;
        if (!listed) {
            if (!o->references)
                o->references = std::make_unique<TokVector>();
            o->references->push(current);
        }
        return true;
    }
    if (current)
        table.removeAt(o, dictionary, i);
    auto reference = Tok::newRef(m);
    Tok* raw = reference.get();
    addRaw(o, key, std::move(reference));
    if (!o->references)
        o->references = std::make_unique<TokVector>();
    o->references->push(raw);
    return true;
}

// A coordinate of a destination: an integer when it is one, else a real.
TokPtr coordinate(double v)
{
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 2.0e9)
        return Tok::newInteger(static_cast<int>(v));
    auto t = Tok::newInteger(0);
    t->setReal(std::isfinite(v) ? v : 0.0);
    return t;
}

} // namespace

Vector<int> outlineChildren(const PdfObjects& table, int parent)
{
    Vector<int> children(16);
    if (!itemObject(table, parent))
        return children;
    // parent and its ancestors: a child that is one of them closes a loop.
    std::vector<char> seen = seenSet(table);
    for (int a = parent; a && !seen[static_cast<size_t>(a)]; a = linkOf(table, a, "/Parent"))
        seen[static_cast<size_t>(a)] = 1;
    for (int c = linkOf(table, parent, "/First"); c && !seen[static_cast<size_t>(c)];
         c = linkOf(table, c, "/Next")) {
        seen[static_cast<size_t>(c)] = 1;
        children.push(c);
    }
    return children;
}

int PdfOutlineTreeNoPdfMem::rootNumber()
{
    return root_;
}

void PdfOutlineTreeNoPdfMem::requireOpen() const
{
    if (!table_ || root_ <= 0)
        throw Ex(kSrc, __LINE__, "outline tree not open");
}

int PdfOutlineTreeNoPdfMem::open(PdfObjects& table, int catalog)
{
    PdfObject* catalogObject = catalog > 0 && catalog < table.count() ? table.get(catalog) : nullptr;
    if (!catalogObject || !catalogObject->isDictionary())
        throw Ex(kSrc, __LINE__, "Must supply valid catalog ob num");
    table_ = &table;
    catalog_ = catalog;
    root_ = 0;

    const Tok* outlines = catalogObject->value->get("/Outlines");
    if (outlines && outlines->kind == TokRef && itemObject(table, outlines->intValue)) {
        root_ = outlines->intValue;
        fixLinks(root_);
        return countItems(root_);
    }
    // No root, or /Outlines names nothing usable: a new empty root takes its place.
    PdfObject* root = table.newObject();
    root->references = std::make_unique<TokVector>();
    root_ = root->objectNumber;
    table.setRef(catalogObject, catalogObject->value.get(), "/Outlines", root_);
    return countItems(root_);
}

void PdfOutlineTreeNoPdfMem::setItem(int item, const char16_t* title, int page, const double* x, const double* y)
{
    requireOpen();
    PdfObject* o = item > 0 && item < table_->count() ? itemObject(*table_, item) : nullptr;
    if (!o)
        throw Ex(kSrc, __LINE__, "invalid ob num");
    if (title)
        table_->setValue(o, o->value.get(), "/Title", Tok::newTextString(title));
    if (page <= 0)
        return;
    auto dest = std::make_unique<Tok>(TokArray);
    dest->push(Tok::newRef(page));
    dest->push(Tok::newName("/XYZ"));
    if (x)
        dest->push(coordinate(*x));
    else if (y)
        dest->push(std::make_unique<Tok>(TokNull)); // keeps the top in the top's place
    if (y)
        dest->push(coordinate(*y));
    if (x && y)
        dest->push(Tok::newInteger(0));
    table_->setValue(o, o->value.get(), "/Dest", std::move(dest));
}

int PdfOutlineTreeNoPdfMem::addItem(int parent, const char16_t* title, int page, const double* x, const double* y)
{
    requireOpen();
    if (!title || page <= 0)
        return 0;
    if (!itemObject(*table_, parent))
        throw Ex(kSrc, __LINE__, "invalid ob num");
    PdfObject* item = table_->newObject();
    item->references = std::make_unique<TokVector>();
    const int n = item->objectNumber;
    setItem(n, title, page, x, y);
    appendChild(parent, n);
    return n;
}

int PdfOutlineTreeNoPdfMem::countItems(int n)
{
    requireOpen();
    PdfObjects& table = *table_;
    if (!itemObject(table, n))
        throw Ex(kSrc, __LINE__, "invalid obnum");

    // Depth first with an explicit stack: an outline nested a hundred thousand deep is still data.
    struct Frame {
        int node;
        int child; // the child being counted; 0 before the first
        int sum;
    };
    std::vector<Frame> stack{{n, 0, 0}};
    std::vector<char> seen = seenSet(table);
    seen[static_cast<size_t>(n)] = 1;
    int result = 0;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const int next = frame.child == 0 ? linkOf(table, frame.node, "/First") : linkOf(table, frame.child, "/Next");
        if (next && !seen[static_cast<size_t>(next)]) {
            seen[static_cast<size_t>(next)] = 1;
            frame.child = next;
            stack.push_back({next, 0, 0});
            continue;
        }

        const int node = frame.node;
        const int sum = frame.sum;
        stack.pop_back();
        PdfObject* o = table.get(node);
        Tok* dictionary = o->value.get();
        if (sum > 0 || node == root_) {
            const int i = dictionary->findKey("/Count");
            Tok* count = i >= 0 ? dictionary->item(i) : nullptr;
            if (count && count->kind == TokNumber) {
                if (count->isReal || count->intValue != sum) {
                    count->setInteger(sum);
                    o->modified = true;
                }
            } else {
                if (count)
                    table.removeAt(o, dictionary, i);
                addRaw(o, "/Count", Tok::newInteger(sum));
            }
        } else {
            table.removeKey(o, dictionary, "/Count");
        }
        if (stack.empty())
            result = sum + 1;
        else
            stack.back().sum += sum + 1;
    }
    return result;
}

void PdfOutlineTreeNoPdfMem::fixLinks(int n)
{
    requireOpen();
    PdfObjects& table = *table_;
    PdfObject* top = itemObject(table, n);
    if (!top)
        throw Ex(kSrc, __LINE__, "invalid obnum");

    bool relisted = false;
    // n's own links stay as they are, but the reference lists must know them.
    for (const char* key : {"/First", "/Last", "/Next", "/Prev"})
        if (const Tok* link = top->value->get(key); link && link->kind == TokRef)
            relisted |= putLink(table, top, key, link->intValue);

    // n and its ancestors are placed already: a link back to any of them closes a loop.
    std::vector<char> seen = seenSet(table);
    for (int a = n; a && !seen[static_cast<size_t>(a)]; a = linkOf(table, a, "/Parent"))
        seen[static_cast<size_t>(a)] = 1;

    std::vector<int> pending{n};
    while (!pending.empty()) {
        const int parent = pending.back();
        pending.pop_back();
        PdfObject* parentObject = table.get(parent);
        PdfObject* holder = parentObject;
        const char* holderKey = "/First";
        int previous = 0;
        const size_t firstPending = pending.size();
        while (const Tok* link = holder->value->get(holderKey)) {
            const int child = link->kind == TokRef ? link->intValue : 0;
            PdfObject* childObject = itemObject(table, child);
            if (!childObject || seen[static_cast<size_t>(child)]) {
                // Dangling, looping or shared: the chain ends here.
                table.removeKey(holder, holder->value.get(), holderKey);
                relisted = true;
                break;
            }
            seen[static_cast<size_t>(child)] = 1;
            relisted |= putLink(table, childObject, "/Parent", parent);
            relisted |= putLink(table, childObject, "/Prev", previous);
            pending.push_back(child);
            previous = child;
            holder = childObject;
            holderKey = "/Next";
        }
        relisted |= putLink(table, parentObject, "/Last", previous);
        // Children are taken in file order, so of two parents claiming an item the earlier one keeps it.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstPending), pending.end());
    }
    if (relisted)
        table.registerAllReferrers();
}

void PdfOutlineTreeNoPdfMem::appendChild(int parent, int item)
{
    Vector<int> items(1);
    items.push(item);
    appendChildren(parent, items);
}

void PdfOutlineTreeNoPdfMem::checkAppend(int parent, const Vector<int>& items, Vector<int>& chain) const
{
    const PdfObjects& table = *table_;
    if (!itemObject(table, parent))
        throw Ex(kSrc, __LINE__, "invalid ob num");
    for (int item : items)
        if (!itemObject(table, item))
            throw Ex(kSrc, __LINE__, "invalid ob num");

    // 1: parent or an ancestor of it; 2: a child of parent (or an item earlier in the list).
    std::vector<char> taken = seenSet(table);
    for (int a = parent; a && !taken[static_cast<size_t>(a)]; a = linkOf(table, a, "/Parent"))
        taken[static_cast<size_t>(a)] = 1;
    chain = outlineChildren(table, parent);
    for (int c : chain)
        if (!taken[static_cast<size_t>(c)])
            taken[static_cast<size_t>(c)] = 2;
    for (int item : items) {
        const char mark = taken[static_cast<size_t>(item)];
        if (mark == 1)
            throw Ex(kSrc, __LINE__, formatString("outline item %d cannot go under itself", item));
        if (mark == 2)
            throw Ex(kSrc, __LINE__, formatString("outline item %d is a child of %d already", item, parent));
        taken[static_cast<size_t>(item)] = 2;
    }
}

void PdfOutlineTreeNoPdfMem::appendChildren(int parent, const Vector<int>& items)
{
    requireOpen();
    PdfObjects& table = *table_;
    Vector<int> chain(1);
    checkAppend(parent, items, chain);
    if (items.empty())
        return;

    PdfObject* parentObject = table.get(parent);
    int last = chain.empty() ? 0 : chain.get(chain.count() - 1);
    // Only these objects' links change. A few of them (a merge's bookmark and the appended file's
    // top-level items) leave the referrer lists now and join them again afterwards, which costs what
    // they refer to rather than what the whole table holds; each of those steps searches the lists of
    // the parent, so many items are listed again in one pass over the table instead.
    constexpr int kRelistSeparately = 16;
    std::vector<int> touched;
    if (items.count() <= kRelistSeparately) {
        touched.push_back(parent);
        if (last)
            touched.push_back(last);
        for (int item : items)
            touched.push_back(item);
    }
    for (int n : touched)
        table.forgetReferrersOf(n);
    for (int item : items) {
        PdfObject* itemObj = table.get(item);
        if (last) {
            putLink(table, table.get(last), "/Next", item);
            putLink(table, itemObj, "/Prev", last);
        } else {
            putLink(table, parentObject, "/First", item);
            putLink(table, itemObj, "/Prev", 0);
        }
        // The new last child: whatever /Next a copied item brought along ends here.
        putLink(table, itemObj, "/Next", 0);
        putLink(table, itemObj, "/Parent", parent);
        itemObj->modified = true;
        last = item;
    }
    putLink(table, parentObject, "/Last", last);
    parentObject->modified = true;
    if (touched.empty())
        table.registerAllReferrers();
    for (int n : touched)
        table.updateReferrers(n);
    countItems(root_);
}
