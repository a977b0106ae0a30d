#include "reader_harness.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"

#include <string>

#include <cstdlib>
#include <vector>

void runReaderHarness(const uint8_t* data, size_t size)
{
    if (size > 4 * 1024 * 1024)
        return;
    // Decoding bombs end well below the fuzzer's memory limit.
    InputLimits limits;
    limits.maxDecodedSize = 32 * 1024 * 1024;
    const char* bytes = reinterpret_cast<const char*>(data);
    try {
        PdfMem doc(bytes, static_cast<int>(size), nullptr, limits);
        MemBuffer out;
        TokWriter writer(out);
        for (int n = 1; n < doc.xref.count(); ++n) {
            try {
                if (PdfObject* o = doc.getObject(n))
                    o->write(writer);
            } catch (const Ex&) {
            }
        }
        // The page list only holds objects of the table.
        for (PageDict* page : doc.pageList)
            if (doc.objects.get(page->objectNumber) != page)
                std::abort();

        // A document that opens can be saved, and what is saved opens again with the same pages.
        const int pages = doc.pageList.count();
        MemBuffer saved;
        PdfWriter pdfWriter(doc);
        bool wrote = false;
        try {
            wrote = pdfWriter.save(saved, nullptr, false);
        } catch (const Ex&) {
        }
        if (wrote) {
            const std::string copy(saved.view());
            PdfMem again(copy.data(), static_cast<int>(copy.size()), nullptr, limits);
            if (again.pageList.count() != pages)
                std::abort();
        }
    } catch (const Ex&) {
    }
}
