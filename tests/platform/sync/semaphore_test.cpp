/*
 * Tests the semaphore calls of the sync layer under the SyncTest fixture, which gives each test a
 * fresh object namespace. The tests cover counting against the maximum, refused creation
 * arguments, named handles sharing one object until the last close, timed waits woken from another
 * thread, and the error codes for wrong or closed handles. Each test reads getLastError right
 * after the call it judges, so no other call may come between them.
 */
#include "synctest.h"

#include <thread>

namespace {
using Semaphore = SyncTest;

TEST_F(Semaphore, CountsUpToItsMaximum) {
  HANDLE sema = CreateSemaphoreW(nullptr, 1, 2, u"Local\\ravenhostSema");
  ASSERT_NE(sema, nullptr);
  EXPECT_EQ(getLastError(), 0u);
  // With an initial count of 1, the first zero-timeout wait takes the count to 0, and the second
  // finds none and returns at once.
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_TIMEOUT);

  // A release past the maximum fails and changes nothing.
  LONG previous = -1;
  // The count is 0 and the maximum 2, so adding 3 would reach 3, past the maximum; `previous` is
  // left unwritten, which is why it still reads -1.
  EXPECT_FALSE(ReleaseSemaphore(sema, 3, &previous));
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(previous, -1);
  // 0 + 2 = 2 equals the maximum, so this is accepted and reports the old count of 0.
  EXPECT_TRUE(ReleaseSemaphore(sema, 2, &previous));
  EXPECT_EQ(previous, 0);
  // At the maximum of 2, even one more post is refused.
  EXPECT_FALSE(ReleaseSemaphore(sema, 1, nullptr));
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_TIMEOUT);
  // A release of 0 is an invalid parameter, not a no-op.
  EXPECT_FALSE(ReleaseSemaphore(sema, 0, nullptr));
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(sema));
}

TEST_F(Semaphore, RefusesBadCounts) {
  struct Case {
    const char* what;
    LONG initial, maximum;
  };
  // Each case breaks one rule: an initial count below zero, an initial count above the maximum, or
  // a maximum that is not above zero.
  for (Case c : {Case{"negative initial", -1, 1}, Case{"initial above maximum", 2, 1}, Case{"zero maximum", 0, 0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, u"bad"), nullptr);
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
}

// The print job's pattern: open, else create; the name with or without "Local\" is one object.
TEST_F(Semaphore, NamedHandlesShareOneObjectUntilTheLastCloses) {
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema"), nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  HANDLE first = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  ASSERT_NE(first, nullptr);
  // The unprefixed name reaches the same object, so this succeeds with ERROR_ALREADY_EXISTS; its
  // initial count adds nothing, because the one wait below empties the object.
  HANDLE second = CreateSemaphoreW(nullptr, 1, 1, u"ravenhostSema");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  HANDLE opened = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema");
  ASSERT_NE(opened, nullptr);

  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  // Another kind cannot take the name; another namespace is another object.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Local\\ravenhostSema"), nullptr);
  // An event cannot be created under a semaphore's name; the error is ERROR_INVALID_HANDLE.
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  // Nothing was made under Global\, so the open finds no object.
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Global\\ravenhostSema"), nullptr);

  CloseHandle(first);
  CloseHandle(second);
  // Two of the three handles are closed, yet the count stays at 0 and is not reset to the initial
  // 1.
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT) << "a closed handle must not reset a live object";
  CloseHandle(opened);

  // The last handle is gone: the count taken above went with the object.
  HANDLE fresh = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  // An error of 0 instead of ERROR_ALREADY_EXISTS proves a new object, and its initial count of 1
  // can be taken again.
  EXPECT_EQ(getLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  CloseHandle(fresh);
}

TEST_F(Semaphore, WaitHonoursItsTimeOutAndWakesOnRelease) {
  HANDLE sema = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  ASSERT_NE(sema, nullptr);
  long long waited = elapsedMs([&] { EXPECT_EQ(WaitForSingleObject(sema, 80), WAIT_TIMEOUT); });
  // The lower bound proves the full 80 ms was waited; the upper bound only catches a hang.
  EXPECT_GE(waited, 80);
  EXPECT_LT(waited, 2000);

  std::thread releaser([&] {
    // The 30 ms delay lets the main thread block in its wait first, so the release must wake a
    // sleeping waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ReleaseSemaphore(sema, 1, nullptr);
  });
  EXPECT_EQ(WaitForSingleObject(sema, 5000), WAIT_OBJECT_0);
  releaser.join();
  CloseHandle(sema);
}

TEST_F(Semaphore, HandleErrors) {
  HANDLE sema = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // An event handle passed to a semaphore call is rejected as an invalid handle.
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr)) << "a handle of another kind";
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(sema));
  EXPECT_FALSE(CloseHandle(sema)) << "closed twice";
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  // A closed handle makes the wait return WAIT_FAILED rather than a timeout.
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_FAILED);
  // A backslash after the namespace prefix reads as a path, giving ERROR_PATH_NOT_FOUND rather
  // than ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\a\\b"), nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  CloseHandle(event);
}
} // namespace
