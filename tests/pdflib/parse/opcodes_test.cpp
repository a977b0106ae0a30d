// Dispatch: every operator reaches its own handler once, words without an operator reach none, and
// the switches of the dispatcher do what they say.
#include "parse_run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Defines an override that counts its own name, made into a string by the macro, paired with the
// keyword being dispatched.
#define COUNTED(handler) \
    bool handler() override \
    { \
        return hit(#handler); \
    }

// Counts "handler keyword" pairs and does nothing else, so every keyword is dispatched as written.
class CountingOpCodes : public OpCodes {
public:
    // Key "handler keyword", value the number of times that pair was dispatched.
    std::map<std::string, int> hits;
    // The keyword the hook claims for itself; others fall through to dispatch.
    std::string hookTakes;

    COUNTED(opRef)
    COUNTED(opBeginText)
    COUNTED(opEndText)
    COUNTED(opShowText)
    COUNTED(opNextLineSpacedShowText)
    COUNTED(opShowTextArray)
    COUNTED(opNextLineShowText)
    COUNTED(opEndDictionary)
    COUNTED(opEndArray)
    COUNTED(opMoveText)
    COUNTED(opConcatMatrix)
    COUNTED(opSetTextMatrix)
    COUNTED(opMoveTextSetLeading)
    COUNTED(opRestoreState)
    COUNTED(opSaveState)
    COUNTED(opCurveTo)
    COUNTED(opCurveToV)
    COUNTED(opCurveToY)
    COUNTED(opUnassigned)
    COUNTED(opSetStrokeColor)
    COUNTED(opSetFillColor)
    COUNTED(opShadingFill)
    COUNTED(opSetFillRgb)
    COUNTED(opSetStrokeRgb)
    COUNTED(opBeginInlineImage)
    COUNTED(opInlineImageData)
    COUNTED(opEndInlineImage)
    COUNTED(opSetFillGray)
    COUNTED(opSetStrokeGray)
    COUNTED(opRectangle)
    COUNTED(opFill)
    COUNTED(opFillObsolete)
    COUNTED(opStroke)
    COUNTED(opCloseStroke)
    COUNTED(opFillStroke)
    COUNTED(opCloseFillStroke)
    COUNTED(opClip)
    COUNTED(opMoveTo)
    COUNTED(opLineTo)
    COUNTED(opClosePath)
    COUNTED(opEndObj)
    COUNTED(opEndBfChar)
    COUNTED(opEndCodeSpaceRange)
    COUNTED(opEndBfRange)
    COUNTED(opDoXObject)
    COUNTED(opSetFillColorN)
    COUNTED(opSetStrokeColorN)
    COUNTED(opSetFillColorSpace)
    COUNTED(opSetStrokeColorSpace)
    COUNTED(opSetGraphicsState)
    COUNTED(opNextLine)
    COUNTED(opTextState)
    COUNTED(opEndPath)
    COUNTED(opSetLineWidth)
    COUNTED(opSetLineCap)
    COUNTED(opSetLineJoin)
    COUNTED(opSetMiterLimit)
    COUNTED(opSetDash)
    COUNTED(opSetFillCmyk)
    COUNTED(opSetStrokeCmyk)
    COUNTED(opMarkPoint)
    COUNTED(opMarkPointProps)
    COUNTED(opBeginMarkedContent)
    COUNTED(opBeginMarkedContentProps)
    COUNTED(opEndMarkedContent)
    COUNTED(opBeginCompat)
    COUNTED(opEndCompat)

    bool hook() override { return keyword()->equals(hookTakes); }

private:
    bool hit(const char* handler)
    {
        // Pairs the handler name with the keyword text, so one handler that serves several
        // keywords is counted per keyword.
        ++hits[std::string(handler) + " " + keyword()->toStdString()];
        return true;
    }
};

#undef COUNTED

TEST(OpCodes, EveryOperatorReachesItsOwnHandlerOnce)
{
    // opTextState serves seven keywords, and opFill, opFillStroke, opCloseFillStroke and opClip
    // each serve a plain form and a starred one.
    const std::map<std::string, int> expected = {
        // one character
        {"opRef R", 1}, {"opNextLineSpacedShowText \"", 1}, {"opNextLineShowText '", 1}, {"opRestoreState Q", 1},
        {"opSaveState q", 1}, {"opCurveTo c", 1}, {"opCurveToV v", 1}, {"opCurveToY y", 1},
        {"opSetFillGray g", 1}, {"opSetStrokeGray G", 1}, {"opFill f", 1}, {"opFillObsolete F", 1},
        {"opStroke S", 1}, {"opCloseStroke s", 1}, {"opFillStroke B", 1}, {"opCloseFillStroke b", 1},
        {"opClip W", 1}, {"opMoveTo m", 1}, {"opLineTo l", 1}, {"opClosePath h", 1},
        {"opEndPath n", 1}, {"opSetLineWidth w", 1}, {"opSetLineCap J", 1}, {"opSetLineJoin j", 1},
        {"opSetMiterLimit M", 1}, {"opSetDash d", 1}, {"opSetFillCmyk k", 1}, {"opSetStrokeCmyk K", 1},
        // the two folds
        {"opEndArray ]", 1}, {"opEndDictionary >>", 1},
        // two characters
        {"opBeginText BT", 1}, {"opEndText ET", 1}, {"opShowText Tj", 1}, {"opShowTextArray TJ", 1},
        {"opMoveText Td", 1}, {"opConcatMatrix cm", 1}, {"opSetTextMatrix Tm", 1},
        {"opMoveTextSetLeading TD", 1}, {"opSetStrokeColor SC", 1}, {"opSetFillColor sc", 1},
        {"opShadingFill sh", 1}, {"opSetFillRgb rg", 1}, {"opSetStrokeRgb RG", 1},
        {"opBeginInlineImage BI", 1}, {"opInlineImageData ID", 1}, {"opEndInlineImage EI", 1},
        {"opRectangle re", 1}, {"opFill f*", 1}, {"opFillStroke B*", 1}, {"opCloseFillStroke b*", 1},
        {"opClip W*", 1}, {"opDoXObject Do", 1}, {"opSetFillColorSpace cs", 1},
        {"opSetStrokeColorSpace CS", 1}, {"opSetGraphicsState gs", 1}, {"opNextLine T*", 1},
        {"opTextState TL", 1}, {"opTextState Tc", 1}, {"opTextState Tf", 1}, {"opTextState Tr", 1},
        {"opTextState Ts", 1}, {"opTextState Tw", 1}, {"opTextState Tz", 1}, {"opMarkPoint MP", 1},
        {"opMarkPointProps DP", 1}, {"opBeginCompat BX", 1}, {"opEndCompat EX", 1},
        // longer
        {"opEndObj endobj", 1}, {"opEndBfChar endbfchar", 1}, {"opEndCodeSpaceRange endcodespacerange", 1},
        {"opEndBfRange endbfrange", 1}, {"opSetFillColorN scn", 1}, {"opSetStrokeColorN SCN", 1},
        {"opBeginMarkedContent BMC", 1}, {"opBeginMarkedContentProps BDC", 1}, {"opEndMarkedContent EMC", 1},
    };
    // 28 one-character operators, 2 folds, 37 of two characters and 9 longer ones: 76 pairs.
    ASSERT_EQ(expected.size(), 28u + 2u + 37u + 9u);

    std::string content;
    // Takes the keyword after the space, one per line.
    for (const auto& [pair, count] : expected)
        content += pair.substr(pair.find(' ') + 1) + "\n";
    // Words without an operator, including near misses of the tables.
    content += "i ri d0 d1 x Tx TJJ endobjx scnx BM ) <";

    CountingOpCodes ops;
    ParseRun run(content, &ops);
    run.readAll();
    // Each operator reached its handler exactly once, and none of the trailing words reached a
    // handler.
    EXPECT_EQ(ops.hits, expected);
    // 28 + 37 + 9 operator keywords, plus the 10 unmatched words and the two symbols ) and <.
    EXPECT_EQ(run.parser.stack().count(), 28 + 37 + 9 + 10 + 2); // all but the folds, as keywords
}

TEST(OpCodes, HookTakesKeywordsFirstOnlyWhenAskedFor)
{
    CountingOpCodes ops;
    // The hook claims q, but it is asked only once setUseHook(true) is called.
    ops.hookTakes = "q";
    ParseRun off("q Q", &ops);
    off.readAll();
    // With the hook off, q still reaches opSaveState.
    EXPECT_EQ(ops.hits.count("opSaveState q"), 1u);

    ops.hits.clear();
    ops.setUseHook(true);
    ParseRun on("q Q", &ops);
    on.readAll();
    // With the hook on, q goes to the hook and no handler; Q does not match and is dispatched as
    // usual.
    EXPECT_EQ(ops.hits, (std::map<std::string, int>{{"opRestoreState Q", 1}}));
    // Keywords the hook claims still end up on the stack.
    EXPECT_EQ(describeStack(on.parser), "kw:q\n|kw:Q\n");
}

// Keeps "q" off the stack the way a content interpreter would consume its operators.
class DroppingOpCodes : public OpCodes {
public:
    bool opSaveState() override
    {
        // Drops only the keyword being handled; the handler still reports it as dealt with.
        setKeepKeyword(false);
        return true;
    }
};

TEST(OpCodes, SwitchesAndKeepKeyword)
{
    struct Case {
        const char* input;
        bool pushKeywords;
        bool copyFill;
        const char* stack;
    };
    // The rows differ by one switch each; the dropped q never shows in any of them. With fill
    // copying on, f shows twice, otherwise once.
    const Case cases[] = {
        {"q 5 f", true, true, "num:5 |kw:f\n|kw:f\n"},
        {"q 5 f", true, false, "num:5 |kw:f\n"},
        // Without pushing, only endobj still reaches the stack: object bodies must end.
        {"q 5 x 1 0 R EMC f endobj", false, true, "num:5 |kw:f\n|kw:\nendobj\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        DroppingOpCodes ops;
        // The switches are set before parsing begins, so they hold for every token in the input.
        ops.setPushKeywords(c.pushKeywords);
        ops.setCopyFillOperators(c.copyFill);
        ParseRun run(c.input, &ops);
        run.readAll();
        EXPECT_EQ(describeStack(run.parser), c.stack);
    }
}

} // namespace
