// Builds object tables in tests the way the reader does: references listed in file order, referrers
// registered once every object is in.
#pragma once

#include "pdflib/model/pdfobjects.h"

namespace tb {

// The reference Toks of a tree in the order they stand in the file (a dictionary's pairs are stored
// last to first).
inline void collectInFileOrder(Tok* tree, TokVector& out)
{
    if (!tree)
        return;
    if (tree->kind == TokRef) {
        out.push(tree);
        return;
    }
    const int n = tree->count();
    for (int i = 0; i < n; ++i)
        collectInFileOrder(tree->item(tree->kind == TokDict ? n - 1 - i : i), out);
}

inline PdfObject* addObject(PdfObjects& table, int n, Tok* value)
{
    auto refs = std::make_unique<TokVector>();
    TokPtr v(value);
    v->setObjectNumber(n);
    collectInFileOrder(v.get(), *refs);
    return table.put(n, std::make_unique<PdfObject>(n, std::move(v), std::move(refs)));
}

inline void registerReferrers(PdfObjects& table)
{
    for (int n = 1; n < table.count(); ++n)
        table.updateReferrers(n);
}

} // namespace tb
