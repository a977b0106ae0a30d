/*
 * Tests MemBuffer, a growable byte buffer. Its capacity becomes three halves of the size needed. A
 * growth failure sticks until reset. Borrowed bytes are copied into its own storage before it
 * appends.
 */
#include "base/membuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

TEST(MemBuffer, WritesGrowByHalfAgain)
{
    MemBuffer b;
    EXPECT_TRUE(b.writeBytes("x", 0));
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.lastByte(), 0);
    EXPECT_TRUE(b.write("ab"));
    EXPECT_EQ(b.lastByte(), 'b');
    EXPECT_EQ(b.size(), 2);
    // Two bytes need 2 * 3 / 2 = 3 slots, seven then need 7 * 3 / 2 = 10, and reset(10) gives 10 *
    // 3 / 2 = 15.
    EXPECT_EQ(b.capacity(), 3);
    EXPECT_TRUE(b.write("cdefg"));
    EXPECT_EQ(b.capacity(), 10);
    EXPECT_EQ(b.view(), "abcdefg");
    b.reset(10);
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.capacity(), 15);
}

TEST(MemBuffer, FailedGrowthIsReportedAndSticks)
{
    MemBuffer b;
    ASSERT_TRUE(b.write("head"));
    // A length that would take the buffer past the engine's 32-bit sizes cannot be held.
    EXPECT_FALSE(b.writeBytes("x", INT_MAX - 2));
    EXPECT_TRUE(b.failed());
    // The failure also drops the four bytes already written.
    EXPECT_EQ(b.size(), 0);
    EXPECT_FALSE(b.write("tail")); // no later write may produce output missing its head
    b.reset();
    EXPECT_TRUE(b.write("again"));
}

TEST(MemBuffer, WritefWritesTheWholeText)
{
    MemBuffer b;
    // Both calls must land whole: 9 bytes for the first and 1200 for the second.
    EXPECT_TRUE(writef(b, "%d 0 obj\n", 12));
    EXPECT_TRUE(writef(b, "%s", std::string(1200, 'z').c_str()));
    EXPECT_EQ(b.size(), 9 + 1200);
}

TEST(MemBuffer, BorrowedBytesAreCopiedBeforeAWrite)
{
    const unsigned char stream[] = {'a', 'b'};
    MemBuffer b;
    b.borrow(stream, 2);
    EXPECT_FALSE(b.ownsData());
    EXPECT_EQ(b.data(), stream);
    EXPECT_TRUE(b.write("c"));
    EXPECT_TRUE(b.ownsData());
    EXPECT_NE(b.data(), stream);
    EXPECT_EQ(b.view(), "abc");
    EXPECT_EQ(stream[0], 'a');
}
