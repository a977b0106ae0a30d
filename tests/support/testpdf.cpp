#include "support/testpdf.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"

std::string writeDocumentAsIs(PdfMem& document)
{
    // A numbered document is written in the numbers it has.
    document.numbered = true;
    MemBuffer out;
    PdfWriter writer(document);
    writer.save(out, nullptr, false);
    if (out.failed())
        throw Ex("testpdf", __LINE__, "out of memory");
    return std::string(out.view());
}

std::string writeTestPdf(PdfObjects& table, int rootNumber, int infoNumber)
{
    // Pages built as plain objects become page objects, as the reader makes them.
    for (int n = 1; n < table.count(); ++n) {
        PdfObject* o = table.get(n);
        const Tok* type = o && o->kind == PdfObject::Plain && o->isDictionary() ? o->value->get("/Type") : nullptr;
        if (!type || !type->isName("/Page"))
            continue;
        auto page = PageDict::fromObject(&table, n, std::move(o->value), std::move(o->references));
        page->referencedBy = std::move(o->referencedBy);
        table.set(n, page.release());
        delete o;
    }
    PdfMem document;
    document.catalog = rootNumber;
    document.adoptObjects(table);
    document.info = infoNumber;
    return writeDocumentAsIs(document);
}
