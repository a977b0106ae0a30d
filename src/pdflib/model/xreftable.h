// XrefTable: a document's cross-reference entries, one per object number. An entry's type is 0 while
// unset, 'n' in use at an offset, 'c' compressed in an object stream (value: the stream's number;
// the object is found there by the number the stream's own index gives it) or 'f' free.
#pragma once

#include "base/vector.h"
#include "pdflib/model/limits.h"

struct XrefEntry {
    char type = 0;
    int value = 0;
};

class XrefTable : public Vector<XrefEntry> {
public:
    explicit XrefTable(InputLimits limits = {}) noexcept
        : Vector<XrefEntry>(200)
        , limits_(limits)
    {
    }

    // Stores entry i, appending unset entries up to it. Throws Ex, before anything is allocated, for
    // an index that is negative or above the object-number limit (a hostile subsection header or
    // /Index may name any number).
    void setEntry(int i, char type, int value);
    // Moves an in-use entry to another offset; false when i is out of range or the entry is not 'n'.
    bool setOffset(int i, int offset) noexcept;

    const InputLimits& limits() const noexcept { return limits_; }

private:
    InputLimits limits_;
};
