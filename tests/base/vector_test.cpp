#include "base/vector.h"

#include <gtest/gtest.h>

TEST(Vector, SetBeyondEndGrowsWithZeros)
{
    Vector<int*> v(5);
    int x = 1;
    v.set(5, &x);
    EXPECT_EQ(v.count(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(v.get(i), nullptr);
    EXPECT_EQ(v.get(5), &x);
    EXPECT_EQ(v.get(6), nullptr);
    EXPECT_EQ(v.get(-1), nullptr);
}

TEST(Vector, GrowthSteps)
{
    Vector<int> v(5);
    std::vector<int> seen;
    for (int i = 0; i < 1300; ++i) {
        v.push(i);
        if (seen.empty() || seen.back() != v.capacity())
            seen.push_back(v.capacity());
    }
    EXPECT_EQ(seen, (std::vector<int>{5, 205, 405, 605, 805, 1006, 1257, 1571}));

    Vector<int> table(200);
    for (int i = 0; i < 1001; ++i)
        table.push(i);
    EXPECT_EQ(table.capacity(), 1250);
}

TEST(Vector, RemoveAndInsertKeepOrderAndZeroTail)
{
    Vector<int> v(5);
    for (int i = 1; i <= 4; ++i)
        v.push(i);
    EXPECT_TRUE(v.removeItem(2));
    EXPECT_FALSE(v.removeItem(9));
    EXPECT_TRUE(v.removeAt(0));
    EXPECT_FALSE(v.removeAt(2));
    v.insertAt(0, 7);
    ASSERT_EQ(v.count(), 3);
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 4);
    v.set(4, 9); // the slot freed by the removals comes back as zero
    EXPECT_EQ(v.get(3), 0);

    Vector<unsigned char> bytes(5);
    const unsigned char abc[] = {'a', 'b', 'c'};
    bytes.appendBytes(abc, 3);
    bytes.pushByte('d');
    EXPECT_EQ(bytes.count(), 4);
    EXPECT_EQ(bytes[3], 'd');
}
