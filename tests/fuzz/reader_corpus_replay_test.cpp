// Replays the reader corpus and the reader's fixtures through the reader harness, so that a file that
// once broke the reader (or the save that follows) keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "reader_harness.h"

TEST(ReaderCorpus, EveryFileLoadsCleanly)
{
    int files = 0;
    for (const char* folder : {RQ_FUZZ_CORPUS "/reader", RQ_READER_FIXTURES}) {
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        files += replayFolder(folder, runReaderHarness, {".md", ".py", ".sh"});
    }
    EXPECT_GT(files, 10);
}
