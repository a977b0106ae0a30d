// Replays the DER reader's seed corpus, so that an input that once broke it keeps being checked.
#include "asn1_harness.h"
#include "corpus_files.h"

TEST(Asn1Corpus, EveryFileEndsCleanly)
{
    EXPECT_GT(replayFolder(std::filesystem::path(RQ_FUZZ_CORPUS) / "asn1", runAsn1Harness), 0);
}
