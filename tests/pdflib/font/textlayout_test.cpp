/*
 * Tests how MeasureFont measures text and how TextFormatter turns it into PDF text operators: each
 * line becomes " (text) Tj T*" and each empty line a bare " T*". linesOf parses that output back
 * into a list of lines, so each case can compare lines. The tests also cover wrapping at the
 * column width, splitting a word too wide for the column, escaping and encoding through SigFont,
 * and rejecting widths that are not positive.
 */
#include "base/ex.h"
#include "pdflib/font/measurefont.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/font/textformatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The lines a formatter emitted, as the text between " (" and ") Tj T*"; an empty line as "".
std::vector<std::string> linesOf(const std::string& ops)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < ops.size()) {
        // A bare " T*" has no text operand, so it is checked first and read as an empty line.
        if (ops.compare(pos, 3, " T*") == 0) {
            lines.emplace_back();
            pos += 3;
            continue;
        }
        size_t end = ops.find(") Tj T*", pos);
        // Any other text at this point is reported and ends the parse, so malformed output fails
        // the test instead of looping.
        EXPECT_EQ(ops.compare(pos, 2, " ("), 0) << ops;
        if (end == std::string::npos || ops.compare(pos, 2, " (") != 0)
            break;
        lines.push_back(ops.substr(pos + 2, end - pos - 2));
        // 7 is the length of ") Tj T*".
        pos = end + 7;
    }
    return lines;
}

// Widens one byte at a time, so only ASCII input converts faithfully.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

} // namespace

TEST(TextLayout, WidthsComeFromTheFont)
{
    MeasureFont font;
    ASSERT_TRUE(font.create(10));
    // Liberation Sans advances (2048 units per em): H 1479, e 1139, l 455, o 1139, blank 569.
    EXPECT_DOUBLE_EQ(font.textWidth(u"Hello"), std::round(4667 * 200.0 / 2048) / 20);
    // l, blank, l = 455 + 569 + 455 = 1479 units, the same as H: round(144.43) / 20 = 7.2.
    EXPECT_DOUBLE_EQ(font.textWidth(u"l l"), std::round(1479 * 200.0 / 2048) / 20);
    EXPECT_DOUBLE_EQ(font.textWidth(u""), 0);
    MeasureFont none;
    // A font that was never created measures any text as -1.
    EXPECT_EQ(none.textWidth(u"anything"), -1);
}

TEST(TextLayout, LinesWrapAtTheColumnWidth)
{
    MeasureFont font;
    ASSERT_TRUE(font.create(10));
    const double whole = font.textWidth(u"Hello World");
    // floor(width) + 1 is the smallest integer strictly above the text's width; fits - 1 is at
    // most that width, and per its case a line that wide wraps.
    const int fits = static_cast<int>(std::floor(whole)) + 1;
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"fits strictly inside", "Hello World", fits, {"Hello World"}},
        {"a line as wide as the column wraps", "Hello World", fits - 1, {"Hello", "World"}},
        {"several blanks count as one", "Hello    World", fits, {"Hello World"}},
        {"empty line between line feeds", "a\n\nb", 100, {"a", "", "b"}},
        {"line feed ends a word", "a\nb c", 100, {"a", "b c"}},
        {"tabs belong to words", "a\tb", 100, {"a\\tb"}},
        {"nothing but blanks", "   ", 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextFormatter f(&font, nullptr);
        f.setWidth(c.width);
        EXPECT_EQ(linesOf(f.formatLines(wide(c.text))), c.lines);
    }
}

TEST(TextLayout, AWordWiderThanTheColumnIsBrokenIntoPiecesThatFit)
{
    MeasureFont font;
    ASSERT_TRUE(font.create(10));
    TextFormatter f(&font, nullptr);
    f.setWidth(20);
    const std::vector<std::string> lines = linesOf(f.formatLines(u"abcdefghijklmnop"));
    ASSERT_GE(lines.size(), 3u);
    // The first line starts with the blank that comes before the word.
    EXPECT_EQ(lines.front()[0], ' ') << "the broken word starts after a blank";
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_FALSE(l.empty());
        // Only lines of more than one character must be narrower than the column; a single
        // character may be wider than it.
        if (l.size() > 1) {
            EXPECT_LT(font.textWidth(wide(l)), 20) << l;
        }
        joined += l;
    }
    EXPECT_EQ(joined, " abcdefghijklmnop");
    // A column narrower than any character still progresses by one character per line.
    f.setWidth(1);
    // At width 1 no character fits, yet each line still takes exactly one: the blank, then a, then
    // b.
    EXPECT_EQ(linesOf(f.formatLines(u"ab")), (std::vector<std::string>{" ", "a", "b"}));
}

TEST(TextLayout, OperatorsPerLine)
{
    MeasureFont font;
    ASSERT_TRUE(font.create(10));
    TextFormatter plain(&font, nullptr);
    plain.setWidth(200);
    EXPECT_EQ(plain.formatLines(u"Name: (x)\n\nb"), " (Name: \\(x\\)) Tj T* T* (b) Tj T*");
    SigFont sig;
    TextFormatter encoded(&font, &sig);
    encoded.setWidth(200);
    // Through SigFont, the euro sign becomes code 0x80, the CJK character is dropped, and
    // parentheses and the backslash are escaped.
    EXPECT_EQ(encoded.formatLines(u"(x) \\ \u20ac\u4e00z"), " (\\(x\\) \\\\ \x80z) Tj T*");
    EXPECT_EQ(sig.usedCodes(), (std::vector<uint8_t>{'(', 'x', ')', ' ', '\\', 0x80, 'z'}));
    TextFormatter unmeasured(nullptr, nullptr);
    // Without a measuring font the text is not wrapped, even though no width was set.
    EXPECT_EQ(unmeasured.formatLines(u"one two three"), " (one two three) Tj T*");
}

TEST(TextLayout, InvalidWidth)
{
    TextFormatter f(nullptr, nullptr);
    for (int width : {0, -5}) {
        try {
            f.setWidth(width);
            ADD_FAILURE() << width;
        } catch (const Ex& e) {
            // Zero and negative widths both throw Ex with the same message.
            EXPECT_EQ(e.message(), "invalid width");
        }
    }
}

TEST(SignatureFont, NameEncodingAndWidths)
{
    SigFont sig;
    EXPECT_EQ(sig.fontName(), "AAALAA+Arial");
    try {
        sig.getWidth('A');
        ADD_FAILURE() << "width without the embedded font";
    } catch (const PlainTextError& e) {
        // getWidth throws until embed() has been called.
        EXPECT_STREQ(e.what(), "need ff");
    }
    // Carriage return and line feed come out as escape sequences rather than raw bytes.
    EXPECT_EQ(sig.encodeText(u"Line\r\n"), "Line\\r\\n");
    const std::vector<uint8_t> font = sig.embed();
    EXPECT_FALSE(font.empty());
    EXPECT_EQ(sig.getWidth('L'), 556);
    EXPECT_EQ(sig.getWidth('i'), 222);
}
