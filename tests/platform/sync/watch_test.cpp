#include "synctest.h"

#include "platform/sync/watch.h"

#include <poll.h>
#include <thread>

namespace {
using Watch = SyncTest;

// Whether the watch's descriptor turns readable within `milliseconds`.
bool readable(const ObjectWatch& watch, int milliseconds) {
  pollfd ready{watch.fd(), POLLIN, 0};
  return poll(&ready, 1, milliseconds) == 1;
}

TEST_F(Watch, ReportsASignalThatCameBeforeTheWatch) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  auto watch = ObjectWatch::create(event);
  ASSERT_TRUE(watch);
  CloseHandle(event); // the watch holds the object as a handle would
  ASSERT_TRUE(readable(*watch, 10000));
  EXPECT_EQ(watch->take(), WAIT_OBJECT_0);
  EXPECT_FALSE(readable(*watch, 50)) << "an auto-reset event's signal was taken twice";
}

TEST_F(Watch, SignalTakenByAnotherWaiterIsNotReportedAsOurs) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto watch = ObjectWatch::create(event);
  ASSERT_TRUE(watch);
  SetEvent(event);
  ASSERT_TRUE(readable(*watch, 10000));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(watch->take(), WAIT_TIMEOUT);
  EXPECT_FALSE(readable(*watch, 50));
  SetEvent(event); // and the next one is reported again
  ASSERT_TRUE(readable(*watch, 10000));
  EXPECT_EQ(watch->take(), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(Watch, SemaphoreCountsAreTakenOneByOne) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 5, nullptr);
  auto watch = ObjectWatch::create(semaphore);
  ASSERT_TRUE(watch);
  ReleaseSemaphore(semaphore, 2, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(readable(*watch, 10000)) << i;
    EXPECT_EQ(watch->take(), WAIT_OBJECT_0) << i;
  }
  EXPECT_FALSE(readable(*watch, 50));
  CloseHandle(semaphore);
}

// A signal that lands while the loop is between its poll and its take, or while the watcher is
// going back to sleep, must still wake the next poll: every one of many quick rounds must arrive.
TEST_F(Watch, NoSignalIsLostBetweenChecks) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto watch = ObjectWatch::create(event);
  ASSERT_TRUE(watch);
  constexpr int rounds = 300;
  std::thread setter([&] {
    for (int i = 0; i < rounds; ++i) {
      SetEvent(event);
      if (WaitForSingleObject(taken, 10000) != WAIT_OBJECT_0) return;
    }
  });
  int received = 0;
  while (received < rounds && readable(*watch, 10000)) {
    if (watch->take() == WAIT_OBJECT_0) {
      ++received;
      SetEvent(taken);
    }
  }
  EXPECT_EQ(received, rounds);
  SetEvent(taken);
  setter.join();
  CloseHandle(event);
  CloseHandle(taken);
}

TEST_F(Watch, ObjectsWithoutAWordCannotBeWatched) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(ObjectWatch::create(mutex), nullptr);
  EXPECT_EQ(getLastError(), winerr::NotSupported);
  CloseHandle(mutex);
  EXPECT_EQ(ObjectWatch::create(reinterpret_cast<HANDLE>(0x1234)), nullptr);
  EXPECT_EQ(getLastError(), winerr::InvalidHandle);
}
} // namespace
