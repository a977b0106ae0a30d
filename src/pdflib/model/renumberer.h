// ObjectRenumberer: moves the objects reachable from a start object into another table under new
// numbers. Copies receive 1, 3, 5, ... (each new number is the target's count plus one); the even
// numbers between are filled with placeholders when the table is written.
#pragma once

#include "base/vector.h"
#include "pdflib/model/pdfobjects.h"

#include <memory>
#include <vector>

class ObjectRenumberer {
public:
    // With no target an empty one is created, owned by the renumberer until taken.
    ObjectRenumberer(PdfObjects* source, PdfObjects* target = nullptr);
    ~ObjectRenumberer();
    ObjectRenumberer(const ObjectRenumberer&) = delete;
    ObjectRenumberer& operator=(const ObjectRenumberer&) = delete;

    // Makes room for copying up to `objects` objects of the source, so that the target table and
    // the map are allocated once instead of growing step by step.
    void reserve(int objects);

    // Moves `object` (number oldNumber in the source) into the target; returns its new number. The
    // target owns it from then on. When this throws (the object-number limit, no memory) nothing has
    // moved: the object is still in the source, or still the caller's to free.
    int copyObject(int oldNumber, PdfObject* object);

    // The new number of old object `oldNumber`, copying it and everything it reaches first when it is
    // not copied yet. The walk uses its own stack, so a long chain of references cannot overflow the
    // call stack. A reference to an object that exists nowhere becomes null (ISO 32000-1 7.3.10).
    // Throws Ex when `oldNumber` itself exists nowhere.
    int map(int oldNumber);
    // map(), or 0 when the object exists nowhere (nor was copied already).
    int mapIfPresent(int oldNumber);

    PdfObjects* source() const noexcept { return source_; }
    // Copies from another document next (set indexOffset to mapCount() first, so its numbers index a
    // fresh part of the map).
    void setSource(PdfObjects* source) noexcept { source_ = source; }
    PdfObjects* target() const noexcept { return target_; }
    // Hands over a target the renumberer created.
    std::unique_ptr<PdfObjects> takeTarget() noexcept;

    // Undoes every copy: the objects go back to the source under their old numbers and the references
    // the copy renumbered get their old numbers back (references that became null included), found by
    // walking the values: what ran after the copy may have emptied reference lists or cleared the
    // references' oldNumber marks. For a save or a merge that fails part-way, so that the document
    // stays whole. The source's reference lists are not brought up to date here: the caller rebuilds
    // them (PdfObjects::rebuildReferences).
    void rollback() noexcept;

    // Added to old numbers to index the map, so that two source documents can share one map.
    int indexOffset = 0;
    int mapCount() const noexcept { return map_.count(); }

private:
    int mapped(int oldNumber) const noexcept { return map_.get(oldNumber + indexOffset); }
    // The new number of a referenced object, copying it when needed; 0 when it exists nowhere.
    int resolve(int oldNumber, Vector<PdfObject*>& pending);

    struct Move {
        int oldNumber;
        int newNumber : 31;
        unsigned fromSource : 1; // the object came out of the source table (not made by the caller)
    };
    // A reference the copy renumbered (or, with `nulled`, turned into null because nothing was there
    // to refer to), kept so that a rollback finds it whatever happened to the marks on the Tok.
    struct ChangedRef {
        Tok* reference;
        int oldNumber;
        // The number the copy gave it (0 for a nulled one; during a rollback, a nulled reference
        // found in place holds its object's number in the target here).
        int newNumber : 30;
        unsigned nulled : 1;
        unsigned held : 1; // still inside a copied value, as the copy left it, when undone
    };
    // Records a change before it is made, so that a failure to record leaves nothing unrecorded.
    void recordChange(Tok* reference, int newNumber);
    std::vector<Move> moves_;
    std::vector<ChangedRef> changed_;
    Vector<int> map_{200};
    PdfObjects* source_;
    PdfObjects* target_;
    bool ownsTarget_;
};
