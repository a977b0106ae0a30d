// Replays the reader corpus and the reader's fixtures through the reader harness, so that a file that
// once broke the reader keeps being checked by the ordinary test run.
#include "reader_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

TEST(ReaderCorpus, EveryFileLoadsCleanly)
{
    int files = 0;
    for (const char* folder : {RQ_FUZZ_CORPUS "/reader", RQ_READER_FIXTURES}) {
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".md" || entry.path().extension() == ".py" ||
                entry.path().extension() == ".sh")
                continue;
            std::ifstream f(entry.path(), std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
            // An exact-size copy: a read past the end is caught, as with the fuzzer's own buffers.
            const auto exact = std::make_unique<uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), exact.get());
            SCOPED_TRACE(entry.path().filename().string());
            runReaderHarness(exact.get(), bytes.size());
            ++files;
        }
    }
    EXPECT_GT(files, 10);
}
