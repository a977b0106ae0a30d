// Replays the seed corpus of every decoder fuzz target through its harness, so that an input that
// once broke a decoder keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "filters_harness.h"

TEST(FilterCorpora, EveryFileDecodesCleanly)
{
    for (const FilterHarnessEntry& harness : kFilterHarnesses) {
        const std::filesystem::path dir = std::filesystem::path(RQ_FUZZ_CORPUS) / harness.corpus;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        EXPECT_GT(replayFolder(dir, harness.run), 0) << harness.corpus;
    }
}
