// pdfops: document operations over the facade, for benchmarks and manual checks.
//   pdfops save IN OUT                                      open IN, full save to OUT
//   pdfops incr IN OUT                                      open IN, incremental update to OUT
//   pdfops nup IN OUT PAGESIZE PERSHEET [MARGIN] [BORDER]   n-up sheets (margin 0, no border by default)
//   pdfops stationery IN STATIONERY OUT START END over|under
//                                                           the first page of STATIONERY on pages
//                                                           START .. END - 1 (END -1: to the last)
//   pdfops info IN OUT NAME VALUE                           one /Info entry (an empty VALUE removes it)
// Every operation but incr ends in a full save. Prints the error message and exits non-zero on failure;
// prints the time taken on success.
#include "base/text.h"
#include "pdflib/doc/pdf.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pdfops save IN OUT | pdfops incr IN OUT\n"
                         "       pdfops nup IN OUT PAGESIZE PERSHEET [MARGIN] [BORDER]\n"
                         "       pdfops stationery IN STATIONERY OUT START END over|under\n"
                         "       pdfops info IN OUT NAME VALUE\n");
    return 2;
}

int fail(const Pdf& pdf, const char* what)
{
    const auto message = Pdf::lastErrorMessage();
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

// What one command does between open and save, and where it saves.
struct Command {
    const char* name = "";
    std::string input;
    std::string output;
    int flags = 0;
    std::function<bool(Pdf&)> edit; // empty: no edit
};

// The command line as a Command; false when it does not fit any usage.
bool parseCommand(int argc, char** argv, Command& command)
{
    if (argc < 4)
        return false;
    const std::string_view op = argv[1];
    command.input = argv[2];
    if ((op == "save" || op == "incr") && argc == 4) {
        command.name = op == "save" ? "save" : "incr";
        command.output = argv[3];
        command.flags = op == "incr" ? Pdf::Incremental : 0;
        return true;
    }
    if (op == "nup" && argc >= 6 && argc <= 8) {
        int perSheet = 0, margin = 0, border = -1;
        if (!parseInt(argv[5], perSheet) || (argc > 6 && !parseInt(argv[6], margin)) ||
            (argc > 7 && !parseInt(argv[7], border)))
            return false;
        command.name = "nup";
        command.output = argv[3];
        const std::u16string pageSize = toWide(argv[4]);
        command.edit = [=](Pdf& pdf) { return pdf.applyNup(pageSize, perSheet, margin, border); };
        return true;
    }
    if (op == "stationery" && argc == 8) {
        int start = 0, end = 0;
        const std::string_view place = argv[7];
        if (!parseInt(argv[5], start) || !parseInt(argv[6], end) || (place != "over" && place != "under"))
            return false;
        command.name = "stationery";
        command.output = argv[4];
        const std::u16string stationery = toWide(argv[3]);
        const bool ontop = place == "over";
        command.edit = [=](Pdf& pdf) { return pdf.setStationery(stationery, start, end, ontop); };
        return true;
    }
    if (op == "info" && argc == 6) {
        command.name = "info";
        command.output = argv[3];
        const std::u16string name = toWide(argv[4]);
        const std::u16string value = toWide(argv[5]);
        // Any key, not only the standard ones: this is a tool for checking files by hand.
        command.edit = [=](Pdf& pdf) { return pdf.setDocInfo(name, value, true); };
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Command command;
    if (!parseCommand(argc, argv, command))
        return usage();

    const auto start = std::chrono::steady_clock::now();
    Pdf pdf;
    if (!pdf.open(command.input, nullptr))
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
    return 0;
}
