// Replays every file of the fuzz corpus through the harness, so that an input that once broke the
// parser keeps being checked by the ordinary test run.
#include "parser_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

TEST(ParserCorpus, EveryFileParsesCleanly)
{
    const fs::path dir = fs::path(RQ_FUZZ_CORPUS) / "parser";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // An exact-size copy: a read past the end is caught, as with the fuzzer's own buffers.
        const auto exact = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        SCOPED_TRACE(entry.path().filename().string());
        runParserHarness(exact.get(), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0);
}
