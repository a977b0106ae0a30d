// rqpdfdriver: the product's PDF printer driver, as the spooler runs it for a job:
//   rqpdfdriver PRINTER PORT DOCUMENT SPOOLFILE
// It reads the printer's key, writes the job as a PDF file (a PDF job as it comes, but for its links: see
// below; anything else as a one-page PDF naming the document), records the file in "lastfile" and, when
// the job asked for it with FinishPrintEv = 1, signals the finish event once the file is complete.
//
// Jobs are told apart by the "JobToken" the print job writes into the key when it arms: the driver
// takes it at the start and puts it into its file's name ("<document>-<pid>.<token>.pdf"), so the job
// can tell its own file from a late one. When the token has changed by the time the file is complete,
// the job it was printed for has given up: the file is removed and nobody hears of it. (On Windows the
// driver is the vendor's; here the token is our addition to what the driver is relied on for.)
//
// A PDF job keeps the link annotations the program that made it wrote (the browser's, LibreOffice's),
// unless the job's "KeepLinks" is 0: the Office add-in asks so for a document printed without links.
// They are then taken out, the structure tree's references to them too, and the file is written
// whole, so no earlier revision holds them. A job whose links cannot be taken out fails: it asked
// for none.
//
// Knobs for tests, in the environment:
//   RQ_PDFDRIVER_DELAY_MS      wait this long before writing the file
//   RQ_PDFDRIVER_NO_SIGNAL     never signal the finish event
//   RQ_PDFDRIVER_NO_LASTFILE   never write "lastfile"
//   RQ_PDFDRIVER_OUTPUT_DIR    the folder for the PDF files (default <root>/spool/pdf), e.g. on another
//                              file system
//   RQ_PDFDRIVER_NO_TOKEN      ignore "JobToken", as a driver that knows nothing of it would (its late
//                              file then carries no token and is always recorded and signalled)
#include "minimalpdf.h"
#include "printerkey.h"

#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "pdflib/doc/links.h"
#include "platform/spooler/spooler.h"
#include "platform/sync/sync.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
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

// Whether the job this driver runs for is still the one armed in the key.
bool stillArmed(const PrinterKey& key, const std::u16string& token)
{
    return token.empty() || key.string(u"JobToken") == token;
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
    const std::u16string token = environmentFlag("RQ_PDFDRIVER_NO_TOKEN") ? u"" : key.string(u"JobToken");
    const bool keepLinks = key.dword(u"KeepLinks").value_or(1) != 0;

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
    } else if (!keepLinks) {
        std::string reason;
        std::optional<std::string> plain = withoutLinkAnnotations(bytes, reason);
        if (!plain) {
            std::fprintf(stderr, "rqpdfdriver: cannot take the links out of %s: %s\n", argv[4], reason.c_str());
            return 1;
        }
        bytes = std::move(*plain);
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
    std::string file = formatText("%s/%s-%d", folder.c_str(), fileStem(document).c_str(), int(getpid()));
    if (!token.empty()) {
        file += '.';
        file += toNarrow(token);
    }
    file += ".pdf";
    // Written whole before anyone hears of it: the file is complete when lastfile names it.
    if (!writeFileAtomically(file, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "rqpdfdriver: cannot write %s\n", file.c_str());
        return 1;
    }
    if (!stillArmed(key, token)) {
        std::remove(file.c_str());
        return 0;
    }
    if (!environmentFlag("RQ_PDFDRIVER_NO_LASTFILE"))
        key.setString(u"lastfile", toWide(file));
    if (signalWanted && !environmentFlag("RQ_PDFDRIVER_NO_SIGNAL"))
        signalFinished();
    // The job may have given up between the check and the signal; then nobody takes the file (a job that
    // took it has moved it away before it disarmed).
    if (!stillArmed(key, token))
        std::remove(file.c_str());
    return 0;
}
