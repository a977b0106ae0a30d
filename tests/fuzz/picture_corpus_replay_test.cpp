// Replays the picture corpus through the picture harness, so that a file that once broke the loader
// or the image encoder keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "picture_harness.h"

TEST(PictureCorpus, EveryFileIsLoadedCleanly)
{
    const char* folder = RQ_FUZZ_CORPUS "/picture";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_GT(replayFolder(folder, runPictureHarness), 0);
}
