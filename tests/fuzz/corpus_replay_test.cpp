// Replays every file of the parser corpus through the harness, so that an input that once broke the
// parser keeps being checked by the ordinary test run.
#include "corpus_files.h"
#include "parser_harness.h"

TEST(ParserCorpus, EveryFileParsesCleanly)
{
    const std::filesystem::path dir = std::filesystem::path(RQ_FUZZ_CORPUS) / "parser";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_GT(replayFolder(dir, runParserHarness), 0);
}
