// The document outline (bookmarks), edited directly in an object table without a PdfMem around it.
// The merge opens (or creates) the merged catalog's outline root with it, adds a bookmark for the
// appended document and hangs the appended document's own items under the same root.
//
// Outline items are dictionaries with /Title, /Dest, /Parent, /First, /Last, /Next, /Prev and
// /Count. The editor keeps those links consistent: every item is open, so /Count is the number of all
// its descendants (present on items with children and always on the root).
//
// Damaged input is expected. Every walk over the links remembers what it has seen, so a /Next or
// /First that leads back to an earlier item, or a very long chain, ends instead of looping or
// exhausting the stack.
#pragma once

#include "base/vector.h"

class PdfObjects;

class PdfOutlineTreeNoPdfMem final {
public:
    PdfOutlineTreeNoPdfMem() noexcept = default;
    PdfOutlineTreeNoPdfMem(const PdfOutlineTreeNoPdfMem&) = delete;
    PdfOutlineTreeNoPdfMem& operator=(const PdfOutlineTreeNoPdfMem&) = delete;
    // Made on the stack; never deleted through a base pointer.
    ~PdfOutlineTreeNoPdfMem() = default;

    // The outline root's object number (0 until open).
    virtual int rootNumber();
    // Opens the outline of `catalog` in `table` (which must outlive this object). An existing root is
    // repaired (fixLinks) and counted; without one (or when /Outlines names no dictionary) a new empty
    // root is made and linked from the catalog. Returns countItems(root): the number of items + 1.
    // Throws Ex "Must supply valid catalog ob num" for a missing or non-dictionary catalog.
    virtual int open(PdfObjects& table, int catalog);
    // /Title = `title` (unchanged when null); when page > 0, /Dest = [page /XYZ left top zoom] with
    // left = *x and top = *y when given, zoom 0 only when both are. Throws Ex "invalid ob num" for a
    // missing or non-dictionary item.
    virtual void setItem(int item, const char16_t* title, int page, const double* x, const double* y);
    // A new item at the end of parent's children; its number, or 0 (nothing made) when the title is
    // null or page <= 0.
    virtual int addItem(int parent, const char16_t* title, int page, const double* x, const double* y);

    // Counts the items under n, writing /Count on n and every descendant (removing it from leaves
    // other than the root). Returns the count + 1. An item reached a second time is neither counted
    // nor entered. Throws Ex "invalid obnum" when n is not a dictionary object of the table.
    int countItems(int n);
    // Makes the links under n consistent: each child's /Parent and /Prev, each parent's /Last, every
    // link registered in the table's reference lists. A link that leads to a missing or non-dictionary
    // object, or back to an item already placed (a loop, or an item shared by two parents), is cut
    // there, so the result is a tree.
    void fixLinks(int n);
    // Appends `item` (a fresh item, linked nowhere else) after parent's last child and recounts the
    // whole tree. Throws Ex when either is not a dictionary object, when item is parent or one of its
    // ancestors, or when item already is one of parent's children.
    void appendChild(int parent, int item);
    // appendChild for many items at once, with one recount at the end (a merge of an outline with a
    // long top-level chain stays linear).
    void appendChildren(int parent, const Vector<int>& items);

private:
    void requireOpen() const;
    void checkAppend(int parent, const Vector<int>& items, Vector<int>& chain) const;

    PdfObjects* table_ = nullptr;
    int catalog_ = 0;
    int root_ = 0;
};

// The children of `parent` in order (from /First along /Next), stopping before a link that leads to
// a missing or non-dictionary object, to an item listed already, or to parent or one of its
// ancestors (through /Parent). For walking a source outline: the merge copies the top-level items
// of the appended document this way.
Vector<int> outlineChildren(const PdfObjects& table, int parent);
