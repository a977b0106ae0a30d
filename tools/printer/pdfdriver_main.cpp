// rqpdfdriver: the product's PDF printer driver, as the spooler runs it for a job:
//   rqpdfdriver PRINTER PORT DOCUMENT SPOOLFILE
// It reads the printer's key, writes the job as a PDF file (a PDF job byte for byte, anything else as a
// one-page PDF naming the document), records the file in "lastfile" and, when the job asked for it
// with FinishPrintEv = 1, signals the finish event once the file is complete.
//
// Knobs for tests, in the environment:
//   RQ_PDFDRIVER_DELAY_MS      wait this long before writing the file
//   RQ_PDFDRIVER_NO_SIGNAL     never signal the finish event
//   RQ_PDFDRIVER_NO_LASTFILE   never write "lastfile"
//   RQ_PDFDRIVER_OUTPUT_DIR    the folder for the PDF files (default <root>/spool/pdf), e.g. on another
//                              file system
#include "minimalpdf.h"
#include "printerkey.h"

#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "platform/spooler/spooler.h"
#include "platform/sync/sync.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file name made of the document's base name without its extension: letters, digits, ".", "-" and
// "_" kept, everything else "_".
std::string fileStem(const std::u16string& document)
{
    std::string name = toNarrow(document);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                          || c == '_' || c == '.';
        if (!keep)
            c = '_';
    }
    if (name.size() > 100)
        name.resize(100);
    return name.empty() ? "document" : name;
}

void paperSize(const std::u16string& printer, int& widthMm, int& heightMm)
{
    widthMm = 210;
    heightMm = 297;
    if (HDC dc = CreateDCW(nullptr, printer.c_str(), nullptr, nullptr)) {
        widthMm = GetDeviceCaps(dc, HORZSIZE);
        heightMm = GetDeviceCaps(dc, VERTSIZE);
        DeleteDC(dc);
    }
}

void signalFinished()
{
    const std::u16string name = finishEventName();
    // Only an event that a waiting job holds is signalled; none is ever made here.
    if (HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str())) {
        SetEvent(event);
        CloseHandle(event);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: rqpdfdriver PRINTER PORT DOCUMENT SPOOLFILE\n");
        return 2;
    }
    const std::u16string printer = toWide(argv[1]);
    const std::u16string port = toWide(argv[2]);
    const std::u16string document = toWide(argv[3]);

    // The job's settings are taken when the job starts, as a driver does at the start of a document.
    PrinterKey key(printerKeyName(printer, port));
    const bool signalWanted = key.dword(u"FinishPrintEv").value_or(0) == 1;

    bool ok = false;
    std::string bytes = readFile(argv[4], ok);
    if (!ok) {
        std::fprintf(stderr, "rqpdfdriver: cannot read %s\n", argv[4]);
        return 1;
    }
    if (bytes.rfind("%PDF-", 0) != 0) {
        int widthMm = 0;
        int heightMm = 0;
        paperSize(printer, widthMm, heightMm);
        bytes = minimalPdf(document, widthMm, heightMm);
    }

    if (const long delay = environmentNumber("RQ_PDFDRIVER_DELAY_MS", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    std::string folder;
    bool made = false;
    if (const char* dir = std::getenv("RQ_PDFDRIVER_OUTPUT_DIR"); dir && *dir) {
        folder = dir;
        made = createFolderTree(folder);
    } else {
        folder = ravenquillRoot() + "/spool/pdf";
        made = ensureRavenquillFolder(folder);
    }
    if (!made) {
        std::fprintf(stderr, "rqpdfdriver: cannot make %s\n", folder.c_str());
        return 1;
    }
    const std::string file = formatText("%s/%s-%d.pdf", folder.c_str(), fileStem(document).c_str(), int(getpid()));
    // Written whole before anyone hears of it: the file is complete when lastfile names it.
    if (!writeFileAtomically(file, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "rqpdfdriver: cannot write %s\n", file.c_str());
        return 1;
    }
    if (!environmentFlag("RQ_PDFDRIVER_NO_LASTFILE"))
        key.setString(u"lastfile", toWide(file));
    if (signalWanted && !environmentFlag("RQ_PDFDRIVER_NO_SIGNAL"))
        signalFinished();
    return 0;
}
