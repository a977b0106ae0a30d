// Replays the seed corpus of every decoder fuzz target through its harness, so that an input that
// once broke a decoder keeps being checked by the ordinary test run.
#include "filters_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

TEST(FilterCorpora, EveryFileDecodesCleanly)
{
    for (const FilterHarnessEntry& harness : kFilterHarnesses) {
        const fs::path dir = fs::path(RQ_FUZZ_CORPUS) / harness.corpus;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        int files = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream f(entry.path(), std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
            const auto exact = std::make_unique<uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), exact.get());
            SCOPED_TRACE(std::string(harness.corpus) + "/" + entry.path().filename().string());
            harness.run(exact.get(), bytes.size());
            ++files;
        }
        EXPECT_GT(files, 0) << harness.corpus;
    }
}
