// readerbench: loads a PDF file with the engine's reader several times and prints the median load
// time with what the document holds. Each run reads the file and builds the document from its bytes,
// as the facade does when it opens a file.
//
//   readerbench FILE [RUNS]     (RUNS defaults to 5)
#include "base/ex.h"
#include "base/files.h"
#include "pdflib/read/pdfmem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
    double milliseconds = 0;
    int objects = 0;
    int pages = 0;
    int bytes = 0;
    std::vector<std::string> warnings;
};

Run loadOnce(const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    Run run;
    const auto bytes = readWholeFile(path, run.bytes);
    if (!bytes)
        throw Ex("readerbench", __LINE__, "cannot read " + path);
    PdfMem doc(bytes.get(), run.bytes, nullptr);
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (int n = 1; n < doc.objects.count(); ++n)
        run.objects += doc.objects.get(n) != nullptr;
    run.pages = doc.pageList.count();
    run.warnings = doc.warnings();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: readerbench FILE [RUNS]\n");
        return 1;
    }
    const std::string path = argv[1];
    const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
    if (runs < 1) {
        std::fprintf(stderr, "readerbench: RUNS must be at least 1\n");
        return 1;
    }
    std::vector<double> times;
    Run last;
    try {
        for (int i = 0; i < runs; ++i) {
            last = loadOnce(path);
            times.push_back(last.milliseconds);
        }
    } catch (const Ex& e) {
        std::fprintf(stderr, "readerbench: %s", e.getMessage().c_str());
        return 2;
    }
    std::sort(times.begin(), times.end());
    const double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    std::printf("%s: %d bytes, %d objects, %d pages, %zu warnings\n", path.c_str(), last.bytes, last.objects,
                last.pages, last.warnings.size());
    for (const std::string& w : last.warnings)
        std::printf("  warning: %s\n", w.c_str());
    std::printf("load (read + parse + page tree): median %.1f ms over %d runs (min %.1f, max %.1f)\n", median, runs,
                times.front(), times.back());
    return 0;
}
