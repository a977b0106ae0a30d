/*
 * Tests InStream, a cursor over a byte range with an int length and a position that a failed
 * backward search can leave at -1. The header search moves the start of the data to the header,
 * the line scanners walk back from the end, and keyword reads skip leading blanks and move only on
 * a match.
 */
#include "base/instream.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Views the string's bytes, with the size narrowed to the int length InStream takes.
InStream over(const std::string& s) { return InStream(s.data(), static_cast<int>(s.size())); }
} // namespace

TEST(InStream, FindHeaderRebasesPastJunk)
{
    const std::string data = "junk%PDF-1.7\n";
    InStream in = over(data);
    ASSERT_TRUE(in.findHeader());
    EXPECT_EQ(in.position(), 0);
    EXPECT_EQ(in.peek(), '%');
    EXPECT_EQ(in.length(), static_cast<int>(data.size()) - 4);

    // The 8-byte header starts at 1020 and ends at 1028, past the window.
    const std::string late = std::string(1020, ' ') + "%PDF-1.7";
    InStream tooLate = over(late);
    EXPECT_FALSE(tooLate.findHeader()); // the match must lie wholly inside the first 1,024 bytes
    EXPECT_EQ(tooLate.position(), 1024);
}

TEST(InStream, BackwardSearchNeverLeavesTheBuffer)
{
    const std::string data = "abc%%EOFxyz";
    InStream in = over(data);
    in.setPosition(3);
    EXPECT_FALSE(in.findBackward("%%EOF")); // position smaller than the text: no move
    EXPECT_EQ(in.position(), 3);
    EXPECT_TRUE(in.findEofMarker());
    EXPECT_EQ(in.position(), 8);
    // From 7, the marker ends at 8, after the position, so no match lies before it and the search
    // runs off the front.
    in.setPosition(7);
    EXPECT_FALSE(in.findBackward("%%EOF"));
    EXPECT_EQ(in.position(), -1);
    // Everything after a failed backward search stays inside the data.
    EXPECT_EQ(in.peek(), -1);
    EXPECT_EQ(in.nextNonWhite(), 'a');
    EXPECT_EQ(in.skipWhiteSpaceBack(), 0);
    EXPECT_EQ(in.backToLineBreak(), -1);
    in.setPosition(-1);
    // From -1, the forward search starts at byte 0 and stops just past the match: 5 + 3 = 8.
    EXPECT_TRUE(in.findForward("EOF"));
    EXPECT_EQ(in.position(), 8);
    in.setPosition(-1);
    EXPECT_EQ(*in.skipToLineEnd(), 'a' - 'a'); // points at the end, whose byte the string holds as NUL
}

TEST(InStream, LineScannersFromTheEnd)
{
    const std::string data = "startxref\n1234\n%%EOF\n";
    InStream in = over(data);
    in.setPosition(in.length());
    EXPECT_EQ(in.backToLineBreak(), 20); // the LF after %%EOF
    EXPECT_EQ(in.backToLineBreak(), 14); // the LF before %%EOF
    in.skipWhiteSpaceBack();
    // The four digits sit at 10 to 13, so the scan stops on the LF at 9.
    EXPECT_EQ(in.skipDigitsBack(), 4);
    EXPECT_EQ(in.peek(), '\n');

    const std::string crlf = "a\r\nbc";
    InStream c = over(crlf);
    c.setPosition(4);
    EXPECT_EQ(c.backToLineBreak(), 2);
}

TEST(InStream, KeywordsAndForwardSearch)
{
    const std::string data = "  nullx trailer";
    InStream in = over(data);
    EXPECT_TRUE(in.readKeyword("null"));
    EXPECT_EQ(in.peek(), 'x');
    EXPECT_FALSE(in.readKeyword("trailer"));
    EXPECT_EQ(in.peek(), 'x');
    // With a limit of 4 bytes from the 'x' at 6, the search gives up at 6 + 4 = 10, before
    // 'trailer', which spans 8 to 14, is wholly seen.
    EXPECT_FALSE(in.findForward("trailer", 4));
    EXPECT_EQ(in.position(), 10);
    in.setPosition(0);
    EXPECT_TRUE(in.findForward("trailer"));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.get(), -1);
    EXPECT_FALSE(in.readKeyword("x"));
}
