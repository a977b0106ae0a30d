// Tokens and folds: what the parser leaves on its stack for small inputs, byte exact through
// TokWriter.
#include "parse_run.h"

#include "base/ex.h"
#include "support/fakecrypt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace {

// One row of the token table. The name becomes the test's name once every non-alphanumeric
// character is stripped, and stack is the exact describeStack output, where an empty string means
// the parser left nothing.
struct TokenCase {
    const char* name;
    std::string_view input;
    const char* stack;
};

// Each input is read to its end by a fresh parser, and the stack shows the folds. For example, "1
// 0 R" pops its two numbers and pushes one reference, while object number 0, a negative one, or
// one above 8388607 folds to null instead.
const TokenCase kTokenCases[] = {
    {"reference", "1 0 R", "ref:1 0 R "},
    {"object zero is null", "0 0 R", "null:null "},
    {"negative object is null", "-1 0 R", "null:null "},
    {"largest object number", "8388607 0 R", "ref:8388607 0 R "},
    {"object number past the limit is null", "8388608 0 R", "null:null "},
    {"huge object number is null", "99999999999 0 R", "null:null "},
    {"R after a name leaves the name", "/N R", "name:/N |null:null "},
    {"R after one number pops nothing", "5 R", "num:5 |null:null "},
    {"name then string", "/Name(str)", "name:/Name |str:(str)"},
    {"slash then string", "/(x)", "name:/ |str:(x)"},
    {"escaped name is written as it stands", "/A#20B/C#23", "name:/A#20B |name:/C#23 "},
    {"slash then space", "/ 1", "name:/ |num:1 "},
    {"slash then slash", "//A", "name:/ |name:/A "},
    {"slash then brackets", "/[1]", "name:/ |arr:[1 ]"},
    {"name ends at a delimiter", "/A<</B 1>>", "name:/A |dict:<</B 1 >>\n"},
    {"numbers keep their text", "+3 -2 4. .5 -.5", "num:+3 |num:-2 |num:4. |num:.5 |num:-.5 "},
    {"signs and points without digits give nothing", "+ - . 7", "num:7 "},
    {"empty hex string", "<>", "str:<>"},
    {"hex string with spaces", "< 41 4a >", "str:< 41 4a >"},
    {"hex string ignores parentheses", "<41)>", "str:<41)>"},
    {"double angle is a keyword", "<<", "kw:<< "},
    {"literal with nesting and escapes", "(a(b)c\\)d)", "str:(a(b)c\\)d)"},
    {"backslash before the last parenthesis", "(a\\))", "str:(a\\))"},
    {"boolean prefix", "trueX", "bool:true |kw:X\n"},
    {"booleans and null run together", "falsenull", "bool:false |null:null "},
    {"words starting like literals", "tr fa nu", "kw:tr\n|kw:fa\n|kw:nu\n"},
    {"f pushes two keywords", "f", "kw:f\n|kw:f\n"},
    {"f star pushes two keywords", "f*", "kw:f*\n|kw:f*\n"},
    {"capital F pushes two keywords", "F", "kw:F\n|kw:F\n"},
    {"comments are skipped", "% comment\n1 %x\r2 %", "num:1 |num:2 "},
    {"nested array", "[1 [2] /A]", "arr:[1 [2 ]/A ]"},
    {"array of eight", "[1 2 3 4 5 6 7 8]", "arr:[\n1 2 3 4 5 6 7 8 \n]\n"},
    {"dictionary without spaces", "<</A 1/B[2 3]>>", "dict:<<\n/A 1 \n/B [2 3 ]\n>>\n"},
    {"empty dictionary", "<<>>", "dict:<<>>\n"},
    {"pairs under keys that are not names are dropped", "<</A 1 2 3 (k) 4>>", "dict:<</A 1 >>\n"},
    {"an operator in a value place reads as null", "<</A Tj /B [1 Tj 2]>>", "dict:<<\n/A null \n/B [1 null 2 ]\n>>\n"},
    {"an odd item at the start of a dictionary is dropped", "<<1 /A 2>>", "dict:<</A 2 >>\n"},
    {"dictionary without start is dropped", "/A 1 >>", ""},
    {"dictionary without key is dropped", "7 1 >>", ""},
    {"dictionary keeps what is below its start", "9 << /A 1 >>", "num:9 |dict:<</A 1 >>\n"},
    {"MP pops one operand", "1 /K MP", "num:1 |kw:MP\n"},
    {"BMC pops one operand", "1 /K BMC", "num:1 |kw:BMC\n"},
    {"DP pops two operands", "1 /K /P DP", "num:1 |kw:DP\n"},
    {"BDC pops two operands", "1 /K <</A 2>> BDC", "num:1 |kw:BDC\n"},
    {"words without handler", "i ri d0 d1 xyz", "kw:i\n|kw:ri\n|kw:d0\n|kw:d1\n|kw:xyz\n"},
    {"object keywords", "1 0 obj", "num:1 |num:0 |kw:obj\n"},
    {"lone angle and parenthesis are empty keywords", "< ) >", "kw:null  |kw:null  |kw:null  "},
    {"NUL ends a word and is consumed", std::string_view("a\0b", 3), "kw:a\n|kw:null  |kw:b\n"},
    {"inline image with EI inside its data", "BI /W 1 ID xEIy EIQ EI\nQ", "kw:BI /W 1 ID xEIy EIQ EI\n|kw:Q\n"},
    {"inline image ending the input", "BI ID xx EI  ", "kw:BI ID xx EI  \n"},
};

// Carries no state of its own; every case builds its own ParseRun, so no case sees the stack or
// handlers of another.
class Tokens : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, LeaveExpectedStack)
{
    // No OpCodes is passed, so the parser binds to the run's own instance.
    ParseRun run(GetParam().input);
    run.readAll();
    EXPECT_EQ(describeStack(run.parser), GetParam().stack);
    // Every case must consume all of its bytes, trailing spaces and the embedded NUL included; a
    // parser that stopped early would fail here even with the right stack.
    EXPECT_TRUE(run.in.atEnd());
}

// Test names may hold only letters, digits and underscores, so "object zero is null" becomes
// "objectzeroisnull"; two rows whose names differ only in spaces or punctuation would clash.
INSTANTIATE_TEST_SUITE_P(TokParser, Tokens, testing::ValuesIn(kTokenCases),
                         [](const testing::TestParamInfo<TokenCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

struct ErrorCase {
    std::string_view input;
    const char* message;
};

// Each input must throw Ex with exactly the listed message. ADD_FAILURE after readAll catches an
// input that parses cleanly. In "[1] 2 ]" the first array is already folded, so the second "]"
// finds no start.
TEST(TokParser, ErrorsCarryTheirMessages)
{
    const ErrorCase cases[] = {
        {"1.2.3", "invalid number - too many decimal points"},
        {"1 2 ]", "Invalid array. Could not find start."},
        {"[1] 2 ]", "Invalid array. Could not find start."},
        {"BI /W 1 ID xEIy", "opBeginInlineImage EI notfound"},
        {"BI ID xx EIQ", "opBeginInlineImage EI notfound"},
    };
    for (const auto& c : cases) {
        // All inputs run inside one test, so the trace names the input behind a failure.
        SCOPED_TRACE(std::string(c.input));
        ParseRun run(c.input);
        try {
            run.readAll();
            ADD_FAILURE() << "no exception";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A real keeps a truncated intValue: -.5 gives 0 and 12.75 gives 12. The integer 2147483648 is one
// past the int maximum and is held at 2147483647.
TEST(TokParser, NumberValues)
{
    ParseRun run("-.5 12.75 -7 2147483648");
    run.readAll();
    ASSERT_EQ(run.parser.stack().count(), 4);
    const Tok* half = run.parser.stack().get(0);
    EXPECT_EQ(half->isReal, 1);
    EXPECT_EQ(half->intValue, 0);
    EXPECT_DOUBLE_EQ(half->getReal(), -0.5);
    EXPECT_EQ(run.parser.stack().get(1)->intValue, 12);
    EXPECT_EQ(run.parser.stack().get(1)->isReal, 1);
    EXPECT_EQ(run.parser.stack().get(2)->intValue, -7);
    EXPECT_EQ(run.parser.stack().get(2)->isReal, 0);
    EXPECT_EQ(run.parser.stack().get(3)->intValue, 2147483647); // saturates
}

// Pairs are stored last read first, so /B sits at index 0 and findKey gives 1 for /A. The
// dictionary's text runs from "<<" through ">>", while its array's text stops before "]".
TEST(TokParser, DictionaryHoldsPairsLastFirstAndSpansItsText)
{
    ParseRun run("<</A 1/B[2 3]>> x");
    run.readAll();
    const Tok* dict = run.parser.stack().get(0);
    ASSERT_EQ(dict->kind, TokDict);
    ASSERT_EQ(dict->count(), 2);
    EXPECT_TRUE(dict->key(0)->isName("/B"));
    EXPECT_EQ(dict->item(0)->kind, TokArray);
    EXPECT_TRUE(dict->key(1)->isName("/A"));
    EXPECT_EQ(dict->textView(), "<</A 1/B[2 3]>>");
    EXPECT_EQ(dict->item(0)->textView(), "[2 3"); // from "[" to just before "]"
    EXPECT_EQ(dict->findKey("/A"), 1);
}

// The object number set before reading is stamped on every token, nested array items included. No
// token owns its text: each points into run.bytes.
TEST(TokParser, TokensBorrowTheInputAndCarryTheObjectNumber)
{
    ParseRun run("/Name (s) 12 [1] 3 0 R");
    run.parser.setObjectNumber(42);
    run.readAll();
    ASSERT_EQ(run.parser.stack().count(), 5);
    for (int i = 0; i < 5; ++i) {
        const Tok* t = run.parser.stack().get(i);
        EXPECT_EQ(t->objectNumber, 42) << i;
        EXPECT_FALSE(t->ownsText) << i;
    }
    // "/Name" starts at offset 0, so the first token's text is the buffer start itself.
    EXPECT_EQ(run.parser.stack().get(0)->text(), run.bytes.get());
    EXPECT_EQ(run.parser.stack().get(3)->item(0)->objectNumber, 42);
}

// The first call reads "5" and returns true. The second reads "/N", which is no number, and with a
// null message returns false instead of throwing. The third finds the input ended and throws its
// own message.
TEST(TokParser, Expect)
{
    ParseRun run("5 /N");
    EXPECT_TRUE(run.parser.expect(TokNumber, "no number"));
    EXPECT_FALSE(run.parser.expect(TokNumber, nullptr));
    try {
        run.parser.expect(TokName, "no name at the end");
        ADD_FAILURE() << "no exception";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "no name at the end"); // the input ended: the old top does not count
    }
}

// After "1" the parser meets an unterminated "(abc". It returns false without throwing and leaves
// only the number; asking again still gives false.
TEST(TokParser, NextTokenStopsAtTheEndAndInsideAString)
{
    ParseRun run("  1 (abc");
    EXPECT_TRUE(run.parser.nextToken());
    EXPECT_FALSE(run.parser.nextToken());
    EXPECT_EQ(run.parser.stack().count(), 1);
    EXPECT_FALSE(run.parser.nextToken());

    // Never bound to opcodes or an input, so it has nothing to read.
    TokParser unbound;
    EXPECT_FALSE(unbound.nextToken());
}

// FakeCrypt records every string token it decrypts: literal and hex strings, including one inside
// an array, but not the name. The stack shows its output in text each token owns.
TEST(TokParser, StringsAreDecryptedIntoOwnedText)
{
    FakeCrypt crypt;
    ParseRun run("(ABC) /NAME <6A6B> [(X(Y)Z)]");
    run.parser.setSecurityHandler(&crypt);
    run.readAll();
    EXPECT_EQ(crypt.tokens, (std::vector<std::string>{"(ABC)", "<6A6B>", "(X(Y)Z)"}));
    EXPECT_EQ(describeStack(run.parser), "str:(abc)|name:/NAME |str:<6a6b>|arr:[(x(y)z)]");
    const Tok* s = run.parser.stack().get(0);
    EXPECT_TRUE(s->ownsText);
    // Owned text lies outside the range of the input buffer.
    EXPECT_FALSE(s->text() >= run.bytes.get() && s->text() < run.bytes.get() + run.in.length());
    EXPECT_TRUE(run.parser.stack().get(3)->item(0)->ownsText);

    // Without a handler the same strings borrow their text.
    run.parser.setSecurityHandler(nullptr);
    // Rewinding and clearing are both needed: without the clear, get(0) would still be the
    // decrypted string from the first pass.
    run.in.setPosition(0);
    run.parser.stack().clear();
    run.readAll();
    EXPECT_FALSE(run.parser.stack().get(0)->ownsText);
    // Still three: once the handler is unset, the second pass never calls it.
    EXPECT_EQ(crypt.tokens.size(), 3u);
}

} // namespace
