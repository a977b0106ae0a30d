// Replays the font corpus through the font harness, so that a font that once broke the reader or the
// subsetter keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "font_harness.h"

TEST(FontCorpus, EveryFileIsReadCleanly)
{
    const char* folder = RQ_FUZZ_CORPUS "/font";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_GT(replayFolder(folder, runFontHarness, {".md"}), 0);
}
