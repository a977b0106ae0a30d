/*
 * Tests event objects. An auto-reset event lets exactly one wait through for each set and clears
 * itself on that wait. A manual-reset event stays set until it is reset, and releases every thread
 * already waiting. A named event's signal is lost together with its last handle.
 * WaitForMultipleObjects reports which of several events was set. Each test creates and closes its
 * own events, and the threaded tests sleep first so their waiters are blocked before the set.
 */
#include "synctest.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {
using Event = SyncTest;

TEST_F(Event, AutoResetSetTwiceSatisfiesOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(SetEvent(event));
  // A second set on an already set auto-reset event adds nothing: the zero-timeout wait takes the
  // one signal and the 30 ms wait then times out.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(Event, AutoResetReleasesOneOfTwoWaiters) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> released{0}, timedOut{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] { (WaitForSingleObject(event, 400) == WAIT_OBJECT_0 ? released : timedOut)++; });
  // Gives both threads time to block, so the single set finds two waiters and releases just one of
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(event);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(timedOut, 1);
  CloseHandle(event);
}

// Set and at once reset: every thread already waiting is released all the same.
TEST_F(Event, ManualResetReleasesAllWaiters) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) released++;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  SetEvent(event);
  ResetEvent(event);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released, 4);
  // ResetEvent ran after the set, so the event is clear again even though all four waiters got
  // through.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(Event, ManualResetStaysSetUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  CloseHandle(event);
}

// A finished job's signal must not complete the next job once nobody holds the event.
TEST_F(Event, SignalDiesWithTheLastHandle) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  SetEvent(event);
  CloseHandle(event);
  HANDLE next = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  // A last error of 0 means a new object was made; reopening the old one would report
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(getLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(next, 20), WAIT_TIMEOUT);
  CloseHandle(next);
}

TEST_F(Event, WaitForMultipleReportsTheSignalledOne) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 20), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(events[2]);
  });
  // The result is WAIT_OBJECT_0 plus the array index of the set handle, here 2.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 5000), WAIT_OBJECT_0 + 2);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_TIMEOUT) << "the wait took the auto-reset signal";
  // A wait for all three with no timeout is expected to fail outright rather than report a
  // timeout.
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_FAILED);
  for (HANDLE event : events) CloseHandle(event);
}
} // namespace
