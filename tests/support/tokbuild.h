// Small builders for value trees in tests. They return raw pointers so that they nest; the outermost
// call is wrapped in a TokPtr (tb::own) which then owns the whole tree.
#pragma once

#include "base/membuffer.h"
#include "pdflib/model/tok.h"
#include "pdflib/model/tokwriter.h"

#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

namespace tb {

inline TokPtr own(Tok* t) { return TokPtr(t); }
inline Tok* name(const char* s) { return Tok::newName(s).release(); }
inline Tok* num(int v) { return Tok::newInteger(v).release(); }
inline Tok* ref(int n) { return Tok::newRef(n).release(); }
inline Tok* str(const char* token)
{
    auto* t = new Tok(TokString);
    t->setText(token);
    return t;
}

// Pairs in file order; stored reversed, as the parser stores them.
inline Tok* dict(std::initializer_list<std::pair<const char*, Tok*>> pairs)
{
    auto* d = new Tok(TokDict);
    d->reserveItems(static_cast<int>(pairs.size()), true);
    for (auto it = std::rbegin(pairs); it != std::rend(pairs); ++it) {
        d->keys()->push(Tok::newName(it->first).release());
        d->values()->push(it->second);
    }
    return d;
}

inline Tok* array(std::initializer_list<Tok*> items)
{
    auto* a = new Tok(TokArray);
    for (Tok* t : items)
        a->push(TokPtr(t));
    return a;
}

inline std::string written(const Tok* t, PdfCrypt* security = nullptr)
{
    MemBuffer b;
    TokWriter w(b, security);
    w.write(t);
    return std::string(b.view());
}

} // namespace tb
