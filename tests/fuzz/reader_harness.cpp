#include "reader_harness.h"
#include "scratch.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/write/pdfwriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string& scratch() { return fuzzScratchFolder(); }

// The file as the facade opens it, updated incrementally: a damaged file's repairs go into the
// update, which opens on its own with the pages the document had.
void checkIncrementalUpdate(const uint8_t* data, size_t size, const InputLimits& limits)
{
    const std::string input = scratch() + "/reader-input.pdf";
    const std::string update = scratch() + "/reader-update.pdf";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    Pdf pdf;
    pdf.setLimits(limits);
    if (!pdf.open(input, nullptr) || pdf.getNumPages() == 0)
        return;
    if (!pdf.saveAs(update, nullptr, Pdf::Incremental))
        return;
    Pdf again;
    again.setLimits(limits);
    if (!again.open(update, nullptr)) {
        const auto message = Pdf::lastErrorMessage();
        std::fprintf(stderr, "reader: an incremental update does not open (%s)\n",
                     message ? toNarrow(*message).c_str() : "no message");
        std::abort();
    }
    if (again.getNumPages() != pdf.getNumPages()) {
        std::fprintf(stderr, "reader: an incremental update opens with %d pages, not %d\n", again.getNumPages(),
                     pdf.getNumPages());
        std::abort();
    }
}

} // namespace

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
    checkIncrementalUpdate(data, size, limits);
}
