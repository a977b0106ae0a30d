// pdfops: document operations over the facade, for benchmarks and manual checks.
//   pdfops save IN OUT    open IN, full save to OUT
//   pdfops incr IN OUT    open IN, incremental update to OUT
// Prints the error message and exits non-zero on failure; prints the time taken on success.
#include "base/text.h"
#include "pdflib/doc/pdf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pdfops save IN OUT | pdfops incr IN OUT\n");
    return 2;
}

int fail(const Pdf& pdf, const char* what)
{
    const auto message = Pdf::lastErrorMessage();
    std::fprintf(stderr, "pdfops: %s failed (code %d): %s\n", what, pdf.lastErrorCode(),
                 message ? toNarrow(*message).c_str() : "no message");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    const std::string op = argv[1];
    int flags = 0;
    if (op == "save")
        flags = 0;
    else if (op == "incr")
        flags = Pdf::Incremental;
    else
        return usage();

    const auto start = std::chrono::steady_clock::now();
    Pdf pdf;
    if (!pdf.open(std::string(argv[2]), nullptr))
        return fail(pdf, "open");
    const auto opened = std::chrono::steady_clock::now();
    if (!pdf.saveAs(std::string(argv[3]), nullptr, flags))
        return fail(pdf, "save");
    const auto saved = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%s: open %.1f ms, save %.1f ms, total %.1f ms, %d pages\n", op.c_str(), ms(opened - start),
                ms(saved - opened), ms(saved - start), pdf.getNumPages());
    return 0;
}
