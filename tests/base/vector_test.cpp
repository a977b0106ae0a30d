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

    // Reserving keeps the items and the zero tail, and filling up to it allocates no more; a smaller
    // reservation changes nothing.
    Vector<int> reserved(5);
    reserved.push(7);
    reserved.reserve(3000);
    EXPECT_EQ(reserved.capacity(), 3000);
    const int* slots = reserved.data();
    reserved.set(2999, 9);
    reserved.reserve(10);
    EXPECT_EQ(reserved.data(), slots);
    EXPECT_EQ(reserved.get(0), 7);
    EXPECT_EQ(reserved.get(1), 0);
    EXPECT_EQ(reserved.get(2999), 9);
    reserved.push(10);
    EXPECT_EQ(reserved.capacity(), 3750);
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

// A list holds no slots until its first store, and after clear() or a move it takes stores again the
// same way (push, set and insertAt each allocate), without touching freed slots.
TEST(Vector, EmptyClearedAndMovedListsTakeStoresAgain)
{
    static_assert(sizeof(Vector<int*>) == 16, "a list is a pointer and two counts");
    Vector<int> fresh(3);
    EXPECT_EQ(fresh.capacity(), 0);
    fresh.insertAt(0, 4);
    EXPECT_EQ(fresh.capacity(), 3);

    Vector<int> v(2);
    for (int i = 0; i < 5; ++i)
        v.push(i);
    const int grown = v.capacity();
    v.clear();
    EXPECT_EQ(v.count(), 0);
    EXPECT_EQ(v.capacity(), 0);
    v.set(1, 8);
    EXPECT_EQ(v.capacity(), grown); // as many slots as it had
    EXPECT_EQ(v.get(0), 0);
    EXPECT_EQ(v.get(1), 8);

    Vector<int> moved(std::move(v));
    EXPECT_EQ(moved.count(), 2);
    EXPECT_EQ(v.count(), 0);
    v.push(3);
    EXPECT_EQ(v.get(0), 3);
    Vector<int> assigned(7);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(1), 8);
    moved.insertAt(0, 5);
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.get(0), 5);
}
