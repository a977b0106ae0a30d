// pdfops: document operations over the facade, for benchmarks and manual checks.
//   pdfops save IN OUT                                      open IN, full save to OUT
//   pdfops incr IN OUT                                      open IN, incremental update to OUT
//   pdfops nup IN OUT PAGESIZE PERSHEET [MARGIN] [BORDER]   n-up sheets (margin 0, no border by default)
//   pdfops stationery IN STATIONERY OUT START END over|under
//                                                           the first page of STATIONERY on pages
//                                                           START .. END - 1 (END -1: to the last)
//   pdfops info IN OUT NAME VALUE                           one /Info entry (an empty VALUE removes it)
//   pdfops append IN OTHER OUT [TITLE]                      the pages of OTHER after those of IN, with a
//                                                           bookmark TITLE (default: OTHER's base name)
//   pdfops merge OUT IN OTHER...                            IN opened once, each OTHER appended in turn
//                                                           (bookmarks by base name), OUT saved once
//   pdfops delete IN OUT PAGE                               removes page PAGE (1-based)
//   pdfops addpage IN OUT WIDTH HEIGHT [CONTENT]            a page of that size, drawn by the content
//                                                           stream in file CONTENT (blank without)
//   pdfops attach IN OUT FILE [DESCRIPTION]                 attaches FILE to the document
//   pdfops invoice IN OUT XML [LEVEL] [VERSION]             attaches XML as the electronic invoice
//                                                           (conformance LEVEL, default BASIC)
//   pdfops sign IN OUT THUMBPRINT|PFX [PFXPASSWORD]         an invisible signature by the certificate of
//                                                           MY with that thumbprint, or by the one of a
//                                                           PFX file (imported into MY first); the
//                                                           digest follows the registry value hashAlgo
//   --password PW (before the operation) opens IN with PW as its user password.
// Every operation but incr ends in a full save, except that a signed document is always saved
// incrementally. Prints the error message and exits non-zero on failure;
// prints the time taken on success (for merge, also the first, middle and last append).
#include "base/files.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "certtool.h"

#include <charconv>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pdfops [--password PW] OPERATION ...\n"
                         "       pdfops save IN OUT | pdfops incr IN OUT\n"
                         "       pdfops nup IN OUT PAGESIZE PERSHEET [MARGIN] [BORDER]\n"
                         "       pdfops stationery IN STATIONERY OUT START END over|under\n"
                         "       pdfops info IN OUT NAME VALUE\n"
                         "       pdfops append IN OTHER OUT [TITLE]\n"
                         "       pdfops merge OUT IN OTHER...\n"
                         "       pdfops delete IN OUT PAGE\n"
                         "       pdfops addpage IN OUT WIDTH HEIGHT [CONTENT]\n"
                         "       pdfops attach IN OUT FILE [DESCRIPTION]\n"
                         "       pdfops invoice IN OUT XML [LEVEL] [VERSION]\n"
                         "       pdfops sign IN OUT THUMBPRINT|PFX [PFXPASSWORD]\n");
    return 2;
}

int fail(const Pdf& pdf, const char* what)
{
    const auto message = pdf.errorMessage();
    std::fprintf(stderr, "pdfops: %s failed (code %d): %s\n", what, pdf.lastErrorCode(),
                 message ? toNarrow(*message).c_str() : "no message");
    return 1;
}

// A whole decimal integer; false for anything else.
bool parseInt(std::string_view text, int& out)
{
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// Prepares an invisible signature by the certificate named by thumbprint, or by a PFX file's.
bool addSignature(Pdf& pdf, const std::string& signer, const std::string& pfxPassword)
{
    std::string thumbprint = signer;
    if (signer.size() != 40 || signer.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        certtool::PfxResult imported;
        std::string error;
        if (!certtool::importPfx(signer, pfxPassword, imported, error)) {
            pdf.setErrorMessage(toWide("cannot import " + signer + ": " + error));
            return false;
        }
        thumbprint = imported.thumbprint;
    }
    try {
        auto certificate = std::make_unique<Certificate>();
        certificate->selectByThumbprint(toWide(thumbprint));
        auto key = std::make_unique<Key>();
        key->aquireCertificatePrivateKey(*certificate);
        auto signature = std::make_unique<Signature>();
        signature->useTimestamp = false;
        signature->embedRevocationData = false;
        if (!pdf.addSignature(std::make_unique<SignatureRequest>(), std::move(signature), certificate.get(), key.get(),
                              true))
            return false;
        certificate.release();
        key.release();
        return true;
    } catch (const std::exception& e) {
        return pdf.failWith(e);
    }
}

// What one command does between open and save, and where it saves.
struct Command {
    const char* name = "";
    std::string input;
    std::string output;
    int flags = 0;
    std::function<bool(Pdf&)> edit; // empty: no edit
    // merge: the time of each append in milliseconds, and the pages it added.
    struct Append {
        double ms;
        int pages;
    };
    std::shared_ptr<std::vector<Append>> appendTimes;
};

// One operation's arguments, argv[2] on: IN first for most operations.
struct Arguments {
    int argc;
    char** argv;
    std::string at(int i) const { return argv[i]; }
    std::u16string text(int i) const { return toWide(argv[i]); }
    std::u16string optionalText(int i, std::u16string otherwise = {}) const
    {
        return i < argc ? toWide(argv[i]) : otherwise;
    }
    bool number(int i, int& out) const { return parseInt(argv[i], out); }
};

bool parseSave(const Arguments&, Command& command)
{
    command.flags = std::string_view(command.name) == "incr" ? Pdf::Incremental : 0;
    return true;
}

bool parseNup(const Arguments& a, Command& command)
{
    int perSheet = 0, margin = 0, border = -1;
    if (!a.number(5, perSheet) || (a.argc > 6 && !a.number(6, margin)) || (a.argc > 7 && !a.number(7, border)))
        return false;
    command.edit = [=, pageSize = a.text(4)](Pdf& pdf) { return pdf.applyNup(pageSize, perSheet, margin, border); };
    return true;
}

bool parseStationery(const Arguments& a, Command& command)
{
    int start = 0, end = 0;
    const std::string_view place = a.argv[7];
    if (!a.number(5, start) || !a.number(6, end) || (place != "over" && place != "under"))
        return false;
    command.edit = [=, stationery = a.text(3), ontop = place == "over"](Pdf& pdf) {
        return pdf.setStationery(stationery, start, end, ontop);
    };
    return true;
}

bool parseInfo(const Arguments& a, Command& command)
{
    // Any key, not only the standard ones: this is a tool for checking files by hand.
    command.edit = [name = a.text(4), value = a.text(5)](Pdf& pdf) { return pdf.setDocInfo(name, value, true); };
    return true;
}

bool parseAppend(const Arguments& a, Command& command)
{
    command.edit = [other = a.text(3), title = a.optionalText(5)](Pdf& pdf) {
        return pdf.append(other, nullptr, title);
    };
    return true;
}

// As a caller of the facade merges many files: one document, one append per file, one save.
bool parseMerge(const Arguments& a, Command& command)
{
    command.input = a.at(3);
    std::vector<std::u16string> others;
    for (int i = 4; i < a.argc; ++i)
        others.push_back(a.text(i));
    auto times = std::make_shared<std::vector<Command::Append>>();
    command.appendTimes = times;
    command.edit = [others, times](Pdf& pdf) {
        for (const std::u16string& other : others) {
            const int before = pdf.getNumPages();
            const auto start = std::chrono::steady_clock::now();
            if (!pdf.append(other, nullptr, u""))
                return false;
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            times->push_back({ms, pdf.getNumPages() - before});
        }
        return true;
    };
    return true;
}

// PAGE counts from 1 and the facade from 0: a page beyond the end is named as the user typed it.
bool deleteOnePage(Pdf& pdf, int page)
{
    if (const int count = pdf.getNumPages(); page > count) {
        pdf.setErrorMessage(
            toWide(count == 0 ? formatString("invalid page number %d: the document has no pages", page)
                              : formatString("invalid page number %d: the document's pages are numbered from 1 to %d",
                                             page, count)));
        return false;
    }
    return pdf.deletePage(page - 1);
}

bool parseDelete(const Arguments& a, Command& command)
{
    int page = 0;
    if (!a.number(4, page) || page < 1)
        return false;
    command.edit = [=](Pdf& pdf) { return deleteOnePage(pdf, page); };
    return true;
}

// A page drawn by the content stream in file `content`, blank when it is empty.
bool addPageFrom(Pdf& pdf, int width, int height, const std::string& content)
{
    if (content.empty())
        return pdf.addPage(width, height, nullptr, 0);
    int size = 0;
    const std::unique_ptr<char[]> bytes = readWholeFile(content, size);
    if (!bytes) {
        pdf.setErrorMessage(u"cannot read the content file " + toWide(content));
        return false;
    }
    return pdf.addPage(width, height, bytes.get(), size);
}

bool parseAddPage(const Arguments& a, Command& command)
{
    int width = 0, height = 0;
    if (!a.number(4, width) || !a.number(5, height) || width <= 0 || height <= 0)
        return false;
    command.edit = [=, content = a.argc == 7 ? a.at(6) : std::string()](Pdf& pdf) {
        return addPageFrom(pdf, width, height, content);
    };
    return true;
}

bool parseAttach(const Arguments& a, Command& command)
{
    command.edit = [file = a.text(4), description = a.optionalText(5)](Pdf& pdf) {
        return pdf.attachFile(file, description, u"", u"");
    };
    return true;
}

bool parseInvoice(const Arguments& a, Command& command)
{
    command.edit = [xml = a.text(4), level = a.optionalText(5, u"BASIC"), version = a.optionalText(6)](Pdf& pdf) {
        return pdf.attachZugferdInvoice(xml, u"factur-x.xml", u"invoice", version, level, u"Alternative");
    };
    return true;
}

bool parseSign(const Arguments& a, Command& command)
{
    command.edit = [signer = a.at(4), pfxPassword = a.argc == 6 ? a.at(5) : std::string()](Pdf& pdf) {
        return addSignature(pdf, signer, pfxPassword);
    };
    return true;
}

// Each operation: the counts of the whole command line (program and operation included) it takes,
// and where its output file stands on it.
struct Operation {
    const char* name;
    int minArgc, maxArgc;
    int outputAt;
    bool (*parse)(const Arguments&, Command&);
};

constexpr Operation kOperations[] = {
    {"save", 4, 4, 3, parseSave},
    {"incr", 4, 4, 3, parseSave},
    {"nup", 6, 8, 3, parseNup},
    {"stationery", 8, 8, 4, parseStationery},
    {"info", 6, 6, 3, parseInfo},
    {"append", 5, 6, 4, parseAppend},
    {"merge", 5, INT_MAX, 2, parseMerge},
    {"delete", 5, 5, 3, parseDelete},
    {"addpage", 6, 7, 3, parseAddPage},
    {"attach", 5, 6, 3, parseAttach},
    {"invoice", 5, 7, 3, parseInvoice},
    {"sign", 5, 6, 3, parseSign},
};

// The command line as a Command; false when it does not fit any usage.
bool parseCommand(int argc, char** argv, Command& command)
{
    if (argc < 4)
        return false;
    const std::string_view op = argv[1];
    for (const Operation& operation : kOperations) {
        if (op != operation.name || argc < operation.minArgc || argc > operation.maxArgc)
            continue;
        command.name = operation.name;
        command.input = argv[2];
        command.output = argv[operation.outputAt];
        return operation.parse(Arguments{argc, argv}, command);
    }
    return false;
}

// The password of --password, tried as the user password of an encrypted input. It claims no owner
// rights: the document's permissions decide what may be done.
class CommandLinePassword : public PasswordCallback {
public:
    explicit CommandLinePassword(std::string password)
        : password_(std::move(password))
    {
    }
    bool accept(PdfCrypt& handler) override { return handler.authenticateUserPassword(password_); }
    bool ownerRights(PdfCrypt&) override { return false; }

private:
    std::string password_;
};

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<CommandLinePassword> password;
    if (argc > 2 && std::string_view(argv[1]) == "--password") {
        password = std::make_unique<CommandLinePassword>(argv[2]);
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    Command command;
    if (!parseCommand(argc, argv, command))
        return usage();

    const auto start = std::chrono::steady_clock::now();
    Pdf pdf;
    if (!pdf.open(command.input, password.get()))
        return fail(pdf, "open");
    const auto opened = std::chrono::steady_clock::now();
    if (command.edit && !command.edit(pdf))
        return fail(pdf, command.name);
    const auto edited = std::chrono::steady_clock::now();
    if (!pdf.saveAs(command.output, nullptr, command.flags))
        return fail(pdf, "save");
    const auto saved = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%s: open %.1f ms", command.name, ms(opened - start));
    if (command.edit)
        std::printf(", %s %.1f ms", command.name, ms(edited - opened));
    std::printf(", save %.1f ms, total %.1f ms, %d pages\n", ms(saved - edited), ms(saved - start), pdf.getNumPages());
    if (const auto& t = command.appendTimes; t && !t->empty()) {
        const auto& first = t->front();
        const auto& middle = (*t)[t->size() / 2];
        const auto& last = t->back();
        std::printf("appends: %zu, first %.2f ms (%d pages), middle %.2f ms (%d pages), last %.2f ms (%d pages)\n",
                    t->size(), first.ms, first.pages, middle.ms, middle.pages, last.ms, last.pages);
    }
    return 0;
}
