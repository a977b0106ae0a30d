// Lists of Toks. A TokVector holds pointers; it owns them only where its owner says so (a Tok owns
// its values and keys, an object's reference lists do not). A TokStack owns what is on it.
#pragma once

#include "base/vector.h"

#include <cstddef>
#include <cstdint>
#include <utility>

class Tok;

// Slot arrays of up to six items (most arrays and dictionaries of a document, and most reference
// lists) come from the small-object pool, in four sizes; larger ones from the heap. A small list
// grows through those sizes (1, 2, 4, 6 items) before the general rule takes over: most referrer
// lists hold one item, and a step of 200 would make each one that holds two cost 1.6 KB.
struct TokSlots {
    static Tok** allocate(int n);
    static void release(Tok** p, int n) noexcept;
    static int nextCapacity(int capacity, int initial) noexcept;
};

class TokVector : public Vector<Tok*, TokSlots> {
public:
    explicit TokVector(int initialCapacity = 5) noexcept
        : Vector<Tok*, TokSlots>(initialCapacity)
    {
    }

    // Lists come from the small-object pool (arrays and dictionaries hold one or two each).
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    Tok* top() const noexcept { return count() > 0 ? (*this)[count() - 1] : nullptr; }
    // Removes and returns the last item (not freed); null when empty.
    Tok* pop() noexcept;
    // Frees and removes the last item; false when empty.
    bool popAndDelete() noexcept;
    // The intValue of the last item, which is then freed; 0 when empty.
    int popInt() noexcept;
    // Frees every item and empties the list.
    void deleteAll() noexcept;

    // A new list of clones of the items.
    TokVector* clone() const;

    // Appends every reference of the tree (depth first, values only), resetting its oldNumber.
    void collectReferences(Tok* tree);
    // Removes from this list the references that the tree stands for: a reference Tok itself (or,
    // failing that, the first reference to the same object), and for the root value of an object the
    // first reference to that object; otherwise the references found among the tree's values.
    void removeReferences(const Tok* tree) noexcept;
    // For every reference of the tree, moves the matching entry from this list to `other`.
    void moveReferencesTo(const Tok* tree, TokVector& other);

    // Removes the entry that is this very Tok; false when absent.
    bool removeExact(const Tok* t) noexcept;
    // Removes the first reference entry to object n; false when there is none.
    bool removeFirstRefTo(int n) noexcept;
    bool contains(const Tok* t) const noexcept;
};

// An object's referrers: the root values of the objects that refer to it. Most objects have one,
// held in place of a list; a second one moves them into a TokVector of their own. The Toks are not
// owned.
class ReferrerList {
public:
    ReferrerList() noexcept = default;
    ~ReferrerList();
    ReferrerList(const ReferrerList&) = delete;
    ReferrerList& operator=(const ReferrerList&) = delete;
    ReferrerList(ReferrerList&& other) noexcept { swap(other); }
    ReferrerList& operator=(ReferrerList&& other) noexcept;
    void swap(ReferrerList& other) noexcept { std::swap(slot_, other.slot_); }

    int count() const noexcept { return many() ? many()->count() : slot_ ? 1 : 0; }
    bool empty() const noexcept { return count() == 0; }
    Tok* const* begin() const noexcept { return many() ? many()->begin() : &slot_; }
    Tok* const* end() const noexcept { return begin() + count(); }
    Tok* operator[](int i) const noexcept { return begin()[i]; }
    Tok* top() const noexcept { return count() > 0 ? begin()[count() - 1] : nullptr; }
    bool contains(const Tok* t) const noexcept;

    void push(Tok* t);
    bool removeAt(int i) noexcept;
    // Removes the entry that is this very Tok; false when absent.
    bool removeExact(const Tok* t) noexcept;
    // Drops the entries from index n on.
    void truncate(int n) noexcept;
    // Removes the first entry that is a reference to object n; false when there is none.
    bool removeFirstRefTo(int n) noexcept;
    // As TokVector::removeReferences.
    void removeReferences(const Tok* tree) noexcept;

private:
    // Null when empty; the one referrer; or a TokVector's address with the low bit set (Toks and
    // lists are aligned, so a Tok's address never has it).
    static constexpr std::uintptr_t kList = 1;
    TokVector* many() const noexcept
    {
        const auto bits = reinterpret_cast<std::uintptr_t>(slot_);
        return bits & kList ? reinterpret_cast<TokVector*>(bits & ~kList) : nullptr;
    }

    Tok* slot_ = nullptr;
};

// The parser's stack (initial capacity 1,000). It owns the Toks on it and counts the open "[" and
// "<<" keywords it holds, which is the nesting depth of what is being parsed.
class TokStack : private TokVector {
public:
    TokStack() noexcept
        : TokVector(1000)
    {
    }
    ~TokStack() { clear(); }

    using TokVector::count;
    using TokVector::get;
    using TokVector::operator new;
    using TokVector::operator delete;
    using TokVector::top;

    void push(Tok* t);
    Tok* pop() noexcept;
    bool popAndDelete() noexcept;
    // The intValue of the top item, which is then freed; 0 when empty.
    int popInt() noexcept;
    // Frees every Tok on the stack.
    void clear() noexcept;
    int openCount() const noexcept { return openCount_; }

private:
    void track(const Tok* t, int delta) noexcept;

    int openCount_ = 0;
};
