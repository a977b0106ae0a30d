#include "docops_harness.h"
#include "scratch.h"

#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kNextFile = "\n%%next-file%%\n";

enum Operation : uint8_t {
    Append = 1,
    Stationery = 2,
    Nup = 4,
    Attach = 8,
    DeletePage = 16,
    AddPage = 32,
    StationeryOnTop = 64,
    AppendOtherWay = 128,
};

// The top bit of the parameter byte, which the operations leave unused, turns on the harder roads:
// - the documents open under an object-number limit just above the largest number either file uses,
//   so that an append runs out of numbers part-way (while copying, or at the bookmark after everything
//   was copied) and must leave the target as it was;
// - the document is also saved as incremental updates, once as it opened (a damaged file's repairs go
//   into the update) and once more after the operations and their full save (an update of a
//   renumbered document).
// Inputs without it run as they always did.
constexpr uint8_t kCappedAppend = 128;
constexpr uint8_t kUpdates = 128;

const std::string& scratch() { return fuzzScratchFolder(); }

std::string writeFile(const char* name, std::string_view bytes)
{
    const std::string path = scratch() + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

InputLimits fuzzLimits()
{
    // Decoding bombs end well below the fuzzer's memory limit.
    InputLimits limits;
    limits.maxDecodedSize = 16 * 1024 * 1024;
    limits.decodeRatioFloor = 1024 * 1024;
    limits.maxTotalDecodedSize = 64 * 1024 * 1024;
    return limits;
}

[[noreturn]] void fail(const char* what, const Pdf& pdf)
{
    const auto message = Pdf::lastErrorMessage();
    std::fprintf(stderr, "docops: %s (pages %d; last error: %s)\n", what, pdf.getNumPages(),
                 message ? toNarrow(*message).c_str() : "none");
    std::abort();
}

// What is saved opens again with the pages the document had, and can be saved once more.
void checkSaved(const Pdf& pdf, const std::string& path)
{
    Pdf again;
    again.setLimits(fuzzLimits());
    if (!again.open(path, nullptr))
        fail("our own output does not open", pdf);
    if (again.getNumPages() != pdf.getNumPages())
        fail("our own output opens with another page count", again);
    if (!again.saveAs(scratch() + "/again.pdf", nullptr, 0))
        fail("our own output cannot be saved again", again);
}

// The largest object number of a file as opened (0 when it does not open).
int largestObjectNumber(const std::string& path)
{
    Pdf probe;
    probe.setLimits(fuzzLimits());
    if (!probe.open(path, nullptr) || !probe.document())
        return 0;
    return probe.document()->objects.count() - 1;
}

// The limits for one run: with kCappedAppend (and an append to make), an object-number limit a little
// above what the two files use, by an amount the parameter byte picks.
InputLimits runLimits(const std::string& target, const std::string& other, uint8_t ops, uint8_t params)
{
    InputLimits limits = fuzzLimits();
    if (!(params & kCappedAppend) || !(ops & Append))
        return limits;
    const int largest = std::max(largestObjectNumber(target), largestObjectNumber(other));
    if (largest > 0)
        limits.maxObjectNumber = std::min(limits.maxObjectNumber, largest + (params & 7) * 3 + ((params >> 3) & 3));
    return limits;
}

// The objects every page's /Contents leads to, page by page (null for anything but a present object).
std::vector<const PdfObject*> pageContents(const Pdf& pdf)
{
    std::vector<const PdfObject*> out;
    const PdfMem* doc = pdf.document();
    if (!doc)
        return out;
    for (const PageDict* page : doc->pageList) {
        const Tok* contents = page && page->value ? page->value->get("/Contents") : nullptr;
        if (contents && contents->kind == TokArray)
            for (int i = 0; i < contents->count(); ++i) {
                const Tok* item = contents->item(i);
                out.push_back(item && item->kind == TokRef ? doc->objects.get(item->intValue) : nullptr);
            }
        else
            out.push_back(contents && contents->kind == TokRef ? doc->objects.get(contents->intValue) : nullptr);
        out.push_back(nullptr); // ends the page
    }
    return out;
}

// An update that the facade reports as written opens again like a full save does.
void checkUpdate(Pdf& pdf, const char* name)
{
    if (pdf.getNumPages() == 0)
        return;
    const std::string out = scratch() + "/" + name;
    if (pdf.saveAs(out, nullptr, Pdf::Incremental))
        checkSaved(pdf, out);
}

void runOn(const std::string& target, const std::string& other, uint8_t ops, uint8_t params, bool otherWay)
{
    Pdf pdf;
    pdf.setLimits(runLimits(target, other, ops, params));
    if (!pdf.open(target, nullptr))
        return;
    if (params & kUpdates)
        checkUpdate(pdf, "update.pdf");
    const std::u16string otherPath = toWide(other);
    if (ops & Append) {
        // A failed append leaves the target as it was: its pages stay, each drawing what it drew.
        const std::vector<const PdfObject*> contents = pageContents(pdf);
        if (!pdf.append(otherPath, nullptr, otherWay ? u"" : u"Appended") && pageContents(pdf) != contents)
            fail("a failed append changed what the target's pages draw", pdf);
    }
    if (ops & Stationery)
        pdf.setStationery(otherPath, params & 1, (params & 2) ? -1 : 2, (ops & StationeryOnTop) != 0);
    if (ops & Nup) {
        static const int kPerSheet[] = {2, 4, 6, 9};
        pdf.applyNup((params & 4) ? u"A3" : u"A4", kPerSheet[(params >> 3) & 3], params & 16 ? 10 : 0,
                     params & 32 ? 1 : 0);
    }
    if (ops & Attach) {
        static const char xml[] = "<Invoice/>";
        pdf.attachZugferdInvoiceData(xml, sizeof xml - 1, u"invoice.xml", u"the invoice",
                                     (params & 64) ? u"1.0" : u"", u"BASIC", u"Alternative", u"");
        pdf.attachFileData("data", 4, u"a note", u"", u"note.txt");
    }
    if ((ops & DeletePage) && pdf.getNumPages() > 0)
        pdf.deletePage(params % pdf.getNumPages());
    if (ops & AddPage) {
        static const char content[] = "BT /F1 12 Tf 10 10 Td (added) Tj ET";
        pdf.addPage(300, 400, content, sizeof content - 1);
    }
    if (pdf.getNumPages() == 0)
        return;
    const std::string out = scratch() + "/out.pdf";
    if (pdf.saveAs(out, nullptr, 0))
        checkSaved(pdf, out);
    if (params & kUpdates)
        checkUpdate(pdf, "update-after-save.pdf");
}

} // namespace

void runDocOpsHarness(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1024 * 1024)
        return;
    const uint8_t ops = data[0];
    const uint8_t params = data[1];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t split = rest.find(kNextFile);
    const std::string_view first = rest.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? first : rest.substr(split + kNextFile.size());
    const std::string a = writeFile("a.pdf", first);
    const std::string b = writeFile("b.pdf", second);
    runOn(a, b, ops, params, false);
    if (ops & AppendOtherWay)
        runOn(b, a, ops & (Append | Attach | AddPage), params, true);
}
