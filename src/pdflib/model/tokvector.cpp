/*
 * Implements the pointer lists that hold Toks. Slot storage comes from small SlabPools. TokVector
 * provides pops, copies and reference searches. ReferrerList keeps one entry in a tagged pointer
 * and moves to a TokVector at the second entry. TokStack counts the open "[" and "<<" keywords as
 * they are pushed and popped. Deleting pops free each Tok through its own delete, so shared keys
 * survive. The reference searches walk a tree's values, matching either the exact Tok or the first
 * reference to the same object number.
 */
#include "pdflib/model/tokvector.h"

#include "base/slabpool.h"
#include "pdflib/model/tok.h"

#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kListBlock = 16;

// What a reference list and a referrer list share: see TokVector::removeReferences.
template <class List>
void removeReferencesFrom(List& list, const Tok* tree) noexcept
{
    if (!tree)
        return;
    // A reference or a dictionary matches by pointer, or else by the first entry that is a
    // reference to its intValue; for a dictionary that is its object number during bookkeeping. A
    // match ends that branch; otherwise only values are searched, never keys.
    if (tree->kind == TokRef || tree->kind == TokDict) {
        if (list.removeExact(tree) || list.removeFirstRefTo(tree->intValue))
            return;
    }
    for (int i = 0; i < tree->count(); ++i)
        removeReferencesFrom(list, tree->item(i));
}
static_assert(sizeof(TokVector) <= kListBlock, "a list fits one pool block");

} // namespace

Tok** TokSlots::allocate(int n)
{
    // With 8-byte pointers, blocks of 8, 16, 32 and 48 bytes hold 1, 2, 4 and 6 slots, the
    // capacities nextCapacity steps through. Capacity 7 needs 56 bytes and so uses new[]. Both
    // paths zero the slots. release must get the same n to return the block to the same pool.
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(Tok*);
    void* p = nullptr;
    if (bytes <= 8)
        p = SlabPool<8>::allocate();
    else if (bytes <= 16)
        p = SlabPool<16>::allocate();
    else if (bytes <= 32)
        p = SlabPool<32>::allocate();
    else if (bytes <= 48)
        p = SlabPool<48>::allocate();
    else
        return new Tok*[static_cast<std::size_t>(n)]();
    std::memset(p, 0, bytes);
    return static_cast<Tok**>(p);
}

void TokSlots::release(Tok** p, int n) noexcept
{
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(Tok*);
    if (bytes <= 8)
        SlabPool<8>::release(p);
    else if (bytes <= 16)
        SlabPool<16>::release(p);
    else if (bytes <= 32)
        SlabPool<32>::release(p);
    else if (bytes <= 48)
        SlabPool<48>::release(p);
    else
        delete[] p;
}

int TokSlots::nextCapacity(int capacity, int initial) noexcept
{
    // Zero takes the caller's initial size; 1 grows to 2, 2–3 to 4, and 4–5 to 6, matching the
    // pool blocks. From 6 on, Vector's default growth applies.
    if (capacity == 0)
        return initial;
    if (capacity < 6)
        return capacity < 2 ? 2 : capacity < 4 ? 4 : 6;
    return Vector<Tok*, TokSlots>::defaultNextCapacity(capacity, initial);
}

void* TokVector::operator new(std::size_t size)
{
    // Sizes up to 16 bytes, a TokVector included, share one pool; a larger size goes to the global
    // heap.
    return size <= kListBlock ? SlabPool<kListBlock>::allocate() : ::operator new(size);
}

void TokVector::operator delete(void* p, std::size_t size) noexcept
{
    if (size <= kListBlock)
        SlabPool<kListBlock>::release(p);
    else
        ::operator delete(p);
}

Tok* TokVector::pop() noexcept
{
    // Null both when the list is empty and when the last item is null; the Tok is not deleted.
    if (count() == 0)
        return nullptr;
    Tok* t = (*this)[count() - 1];
    truncate(count() - 1);
    return t;
}

bool TokVector::popAndDelete() noexcept
{
    // The result reports only emptiness, so deleteAll keeps going past null items.
    if (count() == 0)
        return false;
    delete pop();
    return true;
}

int TokVector::popInt() noexcept
{
    Tok* t = pop();
    // 0 for an empty list or a null item.
    const int v = t ? t->intValue : 0;
    delete t;
    return v;
}

void TokVector::deleteAll() noexcept
{
    while (popAndDelete()) {
    }
}

TokVector* TokVector::clone() const
{
    // Capacity is at least 5. Each item is deep-copied, and the caller owns the new list and its
    // items.
    auto* out = new TokVector(count() > 5 ? count() : 5);
    for (const Tok* t : *this)
        out->push(t ? t->clone().release() : nullptr);
    return out;
}

void TokVector::collectReferences(Tok* tree)
{
    if (!tree)
        return;
    if (tree->kind == TokRef) {
        // The reference Tok itself is stored, not a copy, so this list points into the tree and
        // must not delete it. oldNumber 0 marks it as not renumbered yet.
        tree->oldNumber = 0;
        push(tree);
        return;
    }
    for (int i = 0; i < tree->count(); ++i)
        collectReferences(tree->item(i));
}

bool TokVector::removeExact(const Tok* t) noexcept
{
    for (int i = 0; i < count(); ++i)
        if ((*this)[i] == t)
            return removeAt(i);
    return false;
}

bool TokVector::removeFirstRefTo(int n) noexcept
{
    // Object number 0 never matches, so a zero intValue can only match by pointer.
    if (n == 0)
        return false;
    for (int i = 0; i < count(); ++i) {
        const Tok* t = (*this)[i];
        if (t && t->kind == TokRef && t->intValue == n)
            return removeAt(i);
    }
    return false;
}

bool TokVector::contains(const Tok* t) const noexcept
{
    for (const Tok* x : *this)
        if (x == t)
            return true;
    return false;
}

void TokVector::removeReferences(const Tok* tree) noexcept
{
    removeReferencesFrom(*this, tree);
}

void TokVector::moveReferencesTo(const Tok* tree, TokVector& other)
{
    if (!tree)
        return;
    // A reference is matched by identity first, then as the first reference to the same number.
    // Unlike in removeReferences, a dictionary node is only descended into.
    if (tree->kind == TokRef) {
        for (int i = 0; i < count(); ++i) {
            Tok* t = (*this)[i];
            if (t == tree) {
                // The entry is pushed to other before it is removed here, so a throwing push
                // leaves it in this list.
                other.push(t);
                removeAt(i);
                return;
            }
        }
        for (int i = 0; i < count(); ++i) {
            Tok* t = (*this)[i];
            if (t && t->kind == TokRef && t->intValue == tree->intValue) {
                other.push(t);
                removeAt(i);
                return;
            }
        }
        return;
    }
    for (int i = 0; i < tree->count(); ++i)
        moveReferencesTo(tree->item(i), other);
}

ReferrerList::~ReferrerList()
{
    // Only the list is deleted; the referrer Toks are not owned.
    delete many();
}

ReferrerList& ReferrerList::operator=(ReferrerList&& other) noexcept
{
    if (this != &other) {
        // The old contents go into a temporary that frees them at scope end; other is left empty,
        // as this was after the first swap.
        ReferrerList old;
        old.swap(*this);
        swap(other);
    }
    return *this;
}

bool ReferrerList::contains(const Tok* t) const noexcept
{
    if (const TokVector* list = many())
        return list->contains(t);
    // An empty slot means no entry, so a null t never matches in single mode.
    return slot_ && slot_ == t;
}

void ReferrerList::push(Tok* t)
{
    if (TokVector* list = many()) {
        list->push(t);
        return;
    }
    if (!slot_ && t) {
        slot_ = t;
        return;
    }
    // A second entry (or a null one, which the slot cannot tell from none): the entries move to a
    // list.
    auto list = std::make_unique<TokVector>(2);
    if (slot_)
        list->push(slot_);
    list->push(t);
    static_assert(alignof(TokVector) > 1, "a list's address leaves the low bit free");
    // The low bit tags slot_ as a list, and TokVector's alignment keeps that bit zero in a real
    // address.
    slot_ = reinterpret_cast<Tok*>(reinterpret_cast<std::uintptr_t>(list.release()) | kList);
}

bool ReferrerList::removeAt(int i) noexcept
{
    if (TokVector* list = many())
        return list->removeAt(i);
    // A single entry exists only at index 0.
    if (i != 0 || !slot_)
        return false;
    slot_ = nullptr;
    return true;
}

bool ReferrerList::removeExact(const Tok* t) noexcept
{
    if (TokVector* list = many())
        return list->removeExact(t);
    if (!slot_ || slot_ != t)
        return false;
    slot_ = nullptr;
    return true;
}

bool ReferrerList::removeFirstRefTo(int n) noexcept
{
    if (TokVector* list = many())
        return list->removeFirstRefTo(n);
    if (n == 0 || !slot_ || slot_->kind != TokRef || slot_->intValue != n)
        return false;
    slot_ = nullptr;
    return true;
}

void ReferrerList::truncate(int n) noexcept
{
    // In single mode the list can only drop to nothing: n ≥ 1 keeps the entry.
    if (TokVector* list = many())
        list->truncate(n);
    else if (n <= 0)
        slot_ = nullptr;
}

void ReferrerList::removeReferences(const Tok* tree) noexcept
{
    removeReferencesFrom(*this, tree);
}

void TokStack::track(const Tok* t, int delta) noexcept
{
    // Only the keywords "[" and "<<" count; push adds one and pop takes one away.
    if (t && t->kind == TokKeyword && (t->equals("[") || t->equals("<<")))
        openCount_ += delta;
}

void TokStack::push(Tok* t)
{
    TokVector::push(t);
    track(t, +1);
}

Tok* TokStack::pop() noexcept
{
    Tok* t = TokVector::pop();
    track(t, -1);
    return t;
}

bool TokStack::popAndDelete() noexcept
{
    // The delete goes through TokStack::pop, so openCount_ follows each removal.
    if (TokVector::count() == 0)
        return false;
    delete pop();
    return true;
}

int TokStack::popInt() noexcept
{
    Tok* t = pop();
    const int v = t ? t->intValue : 0;
    delete t;
    return v;
}

void TokStack::clear() noexcept
{
    while (popAndDelete()) {
    }
    openCount_ = 0;
}
