/*
 * Fills the cross-reference table: setEntry checks the index against the object-number limit
 * before storing, and setOffset only changes an existing in-use entry.
 */
#include "pdflib/model/xreftable.h"

#include "base/ex.h"
#include "base/text.h"

void XrefTable::setEntry(int i, char type, int value)
{
    if (i < 0 || i > limits_.maxObjectNumber)
        throw Ex("pdfmem", __LINE__,
                 formatString("cross-reference index %d out of range (limit %d)", i, limits_.maxObjectNumber));
    set(i, XrefEntry{type, value});
}

bool XrefTable::setOffset(int i, int offset) noexcept
{
    if (i < 0 || i >= count() || (*this)[i].type != 'n')
        return false;
    (*this)[i].value = offset;
    return true;
}
