// A parser bound to an exact-size copy of some bytes (no terminating NUL, so a read past the end is
// caught), and short descriptions of what it left on its stack.
#pragma once

#include "base/instream.h"
#include "base/membuffer.h"
#include "pdflib/model/tok.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/parse/opcodes.h"
#include "pdflib/parse/tokparser.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

struct ParseRun {
    explicit ParseRun(std::string_view text, OpCodes* opCodes = nullptr)
        : bytes(std::make_unique<char[]>(text.size()))
        , in(bytes.get(), static_cast<int>(text.size()))
    {
        std::copy(text.begin(), text.end(), bytes.get());
        parser.bind(opCodes ? opCodes : &ownOpCodes, &in);
    }

    // Reads every token; the stack keeps what they built.
    void readAll()
    {
        while (parser.nextToken()) {
        }
    }

    std::unique_ptr<char[]> bytes;
    InStream in;
    OpCodes ownOpCodes;
    TokParser parser;
};

inline std::string written(const Tok* t)
{
    MemBuffer out;
    TokWriter(out).write(t);
    return std::string(out.view());
}

// "<kind>:<written form>", e.g. "ref:1 0 R ".
inline std::string describe(const Tok* t)
{
    static const char* const kinds[] = {"none", "null", "bool", "num", "str", "ref", "arr", "dict", "kw", "name"};
    if (!t)
        return "(nothing)";
    const char* kind = t->kind >= 0 && t->kind <= 9 ? kinds[t->kind] : "?";
    return std::string(kind) + ":" + written(t);
}

// The stack from bottom to top, items joined by "|".
inline std::string describeStack(TokParser& parser)
{
    std::string s;
    for (int i = 0; i < parser.stack().count(); ++i) {
        if (i > 0)
            s += "|";
        s += describe(parser.stack().get(i));
    }
    return s;
}
