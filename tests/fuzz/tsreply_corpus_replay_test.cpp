// Replays the seed corpus of the time-stamp and OCSP reply harness: real replies of openssl's
// authority and responder, the edges made by hand, and every input that once broke the splice.
#include "corpus_files.h"
#include "tsreply_harness.h"

TEST(TsReplyCorpus, EveryFileEndsCleanly)
{
    EXPECT_GT(replayFolder(std::filesystem::path(RQ_FUZZ_CORPUS) / "tsreply", runTsReplyHarness), 0);
}
