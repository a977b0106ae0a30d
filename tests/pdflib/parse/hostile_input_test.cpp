// Hostile input: every byte ends, deep nesting is refused, huge arrays stay linear, truncated input
// ends cleanly. Leaks on the error paths show under LeakSanitizer.
#include "parse_run.h"

#include "base/ex.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Reads every token, checking that each one moves the position forward; returns the number read.
int readCheckingProgress(ParseRun& run)
{
    int tokens = 0;
    for (;;) {
        // The position before the token is what progress is measured against, even when nextToken
        // throws.
        const int before = run.in.position();
        bool more = false;
        try {
            more = run.parser.nextToken();
        } catch (const Ex&) {
            more = true; // an error still consumed what it complained about
        }
        if (!more)
            return tokens;
        // Without this check, a byte the tokenizer neither takes nor rejects would loop forever.
        if (run.in.position() <= before) {
            ADD_FAILURE() << "no progress at " << before;
            return tokens;
        }
        ++tokens;
    }
}

TEST(HostileInput, EveryByteMovesTheParserOn)
{
    // All 256 byte values, each in several contexts.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        // The byte alone, a run of 1000, inside an array, between names, after '<' and in a
        // reference.
        const std::string inputs[] = {
            std::string(1, c),
            std::string(1000, c),
            std::string("[").append(1, c).append("]"),
            std::string("/").append(1, c).append("/"),
            std::string("<").append(1, c),
            std::string("1 ").append(1, c).append(" R"),
        };
        for (const std::string& input : inputs) {
            ParseRun run(input);
            const int tokens = readCheckingProgress(run);
            // Each token takes at least one byte, so there can be no more tokens than bytes.
            EXPECT_LE(tokens, static_cast<int>(input.size()));
            EXPECT_TRUE(run.in.atEnd());
        }
    }
}

TEST(HostileInput, NulIsConsumedAsAnEmptyKeyword)
{
    // A lone NUL byte ends up as a keyword of length 0, one byte is consumed, and then reading
    // ends.
    ParseRun run(std::string_view("\0", 1));
    EXPECT_TRUE(run.parser.nextToken());
    EXPECT_EQ(run.in.position(), 1);
    ASSERT_EQ(run.parser.stack().count(), 1);
    EXPECT_EQ(run.parser.stack().top()->kind, TokKeyword);
    EXPECT_EQ(run.parser.stack().top()->length, 0);
    EXPECT_FALSE(run.parser.nextToken());
}

TEST(HostileInput, NestingIsCappedAndNamesItsLimit)
{
    struct Case {
        std::string input;
        int limit;
        const char* message; // null: parses
    };
    // The limit counts open containers: 512 nested arrays parse and 513 do not. In "[[<<>>]]" the
    // dictionary is a third level against a limit of 2.
    const Case cases[] = {
        {std::string(100000, '['), 512, "nesting too deep (limit 512)"},
        {std::string(200000, '<'), 512, "nesting too deep (limit 512)"},
        {std::string("<< /A ").append(100000, '['), 512, "nesting too deep (limit 512)"},
        {std::string(512, '[') + std::string(512, ']'), 512, nullptr},
        {std::string(513, '[') + std::string(513, ']'), 512, "nesting too deep (limit 512)"},
        {"[[[]]]", 3, nullptr},
        {"[[<<>>]]", 2, "nesting too deep (limit 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        ParseRun run(c.input);
        InputLimits limits;
        limits.maxNesting = c.limit;
        run.parser.setLimits(limits);
        TokPtr value;
        TokPtr stream;
        if (!c.message) {
            run.parser.parseObject(value, 1, stream);
            EXPECT_EQ(value->kind, TokArray);
            continue;
        }
        try {
            run.parser.parseObject(value, 1, stream);
            ADD_FAILURE() << "no exception";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // When the error is raised the stack holds at most one container past the limit.
        EXPECT_LE(run.parser.stack().openCount(), c.limit + 1);
        EXPECT_LE(run.in.position(), 2 * (c.limit + 8)); // refused on the way down, not at the end
    }
}

TEST(HostileInput, MillionItemArrayFoldsInLinearTime)
{
    // A million single-digit items, i % 10, so the last item is 999999 % 10 = 9.
    constexpr int n = 1'000'000;
    std::string text = "[";
    for (int i = 0; i < n; ++i)
        text += std::to_string(i % 10) + " ";
    text += "]";
    ParseRun run(text);
    TokPtr value;
    TokPtr stream;
    const auto start = std::chrono::steady_clock::now();
    run.parser.parseObject(value, 1, stream);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(value);
    ASSERT_EQ(value->count(), n);
    EXPECT_EQ(value->item(0)->intValue, 0);
    EXPECT_EQ(value->item(1)->intValue, 1);
    EXPECT_EQ(value->item(n - 1)->intValue, 9);
    // Inserting at the front item by item takes minutes here, even without sanitizers.
    EXPECT_LT(seconds, 20.0);
}

TEST(HostileInput, TruncatedInputEndsCleanly)
{
    // Each input stops inside a string, hex string, container, comment, stream, inline image or
    // number.
    const char* const inputs[] = {
        "(abc", "(a\\", "<41", "<<", "[1 2", "<< /A [1 (x", "/A (", "1 0 R <", "% no end",
        "<< /Length 5 >> stream", "BI /W 1 ID xx", "5 0", "1.",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        ParseRun run(input);
        readCheckingProgress(run);
        EXPECT_TRUE(run.in.atEnd());
        // Once the input is used up, nextToken keeps reporting the end.
        EXPECT_FALSE(run.parser.nextToken());

        ParseRun again(input);
        TokPtr value;
        TokPtr stream;
        try {
            // The only error allowed is the one for an inline image with no EI; any other Ex fails
            // the message check.
            again.parser.parseObject(value, 1, stream);
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), "opBeginInlineImage EI notfound");
        }
        // Whether parseObject returns or throws, it leaves the stack empty.
        EXPECT_EQ(again.parser.stack().count(), 0);
    }
}

} // namespace
