// Replays the document-operations corpus through its harness, so that an input that once broke a
// merge, an n-up or a save keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "docops_harness.h"

TEST(DocOpsCorpus, EveryInputRunsCleanly)
{
    EXPECT_GT(replayFolder(RQ_FUZZ_CORPUS "/docops", runDocOpsHarness, {".md"}), 10);
}
