// Documents for the tests of the document edits: a PdfBuild made into a loaded PdfMem (the document
// borrows the file bytes, so both live together), and helpers to look at what an edit left behind.
#pragma once

#include "base/membuffer.h"
#include "pdflib/filters/decode.h"
#include "pdflib/read/pdfmem.h"
#include "pdfbuild.h"
#include "support/peer.h"
#include "support/testpdf.h"
#include "support/tokbuild.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

struct Doc {
    std::string bytes;
    std::unique_ptr<PdfMem> mem;

    PdfMem* operator->() const noexcept { return mem.get(); }
    PdfMem& operator*() const noexcept { return *mem; }
};

// Finishes `b` with a cross-reference section listing every object it holds (root 1) and loads it.
inline Doc loadBuilt(PdfBuild& b, const std::string& trailerExtra = "")
{
    std::vector<int> numbers;
    for (const auto& [n, offset] : b.offsets)
        numbers.push_back(n);
    const int size = numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end()) + 1;
    b.startxref(b.xref(numbers, "<< /Size " + std::to_string(size) + " /Root 1 0 R " + trailerExtra + " >>"));
    Doc d;
    d.bytes = b.bytes;
    d.mem = std::make_unique<PdfMem>(d.bytes.data(), static_cast<int>(d.bytes.size()), nullptr);
    return d;
}

// Object n's value as the value writer writes it; "<none>" when missing.
inline std::string written(PdfMem& doc, int n)
{
    const Tok* v = doc.objects.getValue(n);
    return v ? tb::written(v) : "<none>";
}

// The plain bytes of stream n.
inline std::string plainStream(PdfMem& doc, int n)
{
    PdfObject* o = doc.objects.get(n);
    if (!o || o->kind != PdfObject::Stream)
        return "<no stream>";
    MemBuffer plain;
    const DecodeContext context{&doc.objects, nullptr, doc.limits()};
    if (!decodeStream(static_cast<StreamDict&>(*o), plain, &context))
        return "<undecodable>";
    return std::string(plain.view());
}

// The object numbers an array value refers to, in order.
inline std::vector<int> refNumbers(const Tok* array)
{
    std::vector<int> out;
    for (int i = 0; array && i < array->count(); ++i)
        out.push_back(array->item(i) && array->item(i)->kind == TokRef ? array->item(i)->intValue : -1);
    return out;
}

// The whole document as a file the peer tools can read.
inline void writeForPeers(PdfMem& doc, const TempFile& file)
{
    file.write(writeDocumentAsIs(doc));
}
