#include "platform/msgloop/msgloop.h"
#include "synctest.h"

#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Loop = SyncTest;

constexpr WPARAM printNow = 4444;
constexpr WPARAM appExit = 57665;
constexpr WPARAM fileNew = 57600;

TEST_F(Loop, PostedCommandsArriveInOrderAndQuitEndsTheLoop) {
  MessageLoop loop;
  ASSERT_EQ(MessageLoop::current(), &loop);
  std::vector<WPARAM> seen;
  loop.setHandler([&](const MSG& msg) {
    if (msg.message != WM_COMMAND) return;
    seen.push_back(msg.wParam);
    if (msg.wParam == appExit) PostQuitMessage(1);
  });
  loop.post(WM_COMMAND, printNow);
  loop.post(WM_COMMAND, fileNew);
  std::thread other([&] {
    for (WPARAM id = 1; id <= 200; ++id) loop.post(WM_COMMAND, id);
    loop.post(WM_COMMAND, appExit);
  });
  EXPECT_EQ(loop.run(), 1);
  other.join();
  std::vector<WPARAM> expected = {printNow, fileNew};
  for (WPARAM id = 1; id <= 200; ++id) expected.push_back(id);
  expected.push_back(appExit);
  EXPECT_EQ(seen, expected);
}

// A quit comes after the messages already posted, and a pump that finds it leaves it for the loop
// around it, which must still end.
TEST_F(Loop, QuitOutlastsPostedMessagesAndPumps) {
  MessageLoop loop;
  std::vector<WPARAM> seen;
  loop.setHandler([&](const MSG& msg) { seen.push_back(msg.wParam); });
  loop.postQuit(3);
  loop.post(WM_COMMAND, 7);
  loop.pumpPending();
  EXPECT_EQ(seen, std::vector<WPARAM>{7});
  loop.setTimer(1, 10000, [&] { loop.postQuit(-1); }); // a bound, should the quit be lost
  EXPECT_EQ(loop.run(), 3);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, PM_REMOVE)) << "the quit was delivered twice";
}

TEST_F(Loop, EventSetByAnotherProcessWakesTheLoop) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  ASSERT_NE(event, nullptr);
  Pipe again;
  // Forked before the loop and its watcher threads exist.
  pid_t child = startChild([&] {
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\FinishPrintEv");
    if (!opened) return 1;
    usleep(50000); // most likely while the parent sleeps in its wait
    SetEvent(opened);
    if (again.receive() != 'n') return 2;
    SetEvent(opened);
    return 0;
  });
  {
    MessageLoop loop;
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 10000, QS_ALLINPUT, MWMO_ALERTABLE | MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0);
    ASSERT_TRUE(loop.watchObject(event, [&] { loop.postQuit(5); }));
    again.send('n');
    loop.setTimer(1, 10000, [&] { loop.postQuit(-1); }); // a bound, should the signal never come
    EXPECT_EQ(loop.run(), 5);
  }
  EXPECT_EQ(waitChild(child), 0);
  CloseHandle(event);
}

TEST_F(Loop, DescriptorAndEventReadyTogetherAreBothDispatched) {
  MessageLoop loop;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<std::string> seen;
  auto quitWhenBoth = [&] {
    if (seen.size() == 2) loop.postQuit(0);
  };
  int readEnd = -1;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    readEnd = fds[0];
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    close(fds[1]);
  }
  loop.watchDescriptor(readEnd, POLLIN, [&](short revents) {
    char byte = 0;
    EXPECT_TRUE(revents & POLLIN);
    EXPECT_EQ(read(readEnd, &byte, 1), 1);
    loop.unwatchDescriptor(readEnd); // the end of the pipe stays readable (end of file)
    seen.push_back("descriptor");
    quitWhenBoth();
  });
  ASSERT_TRUE(loop.watchObject(event, [&] {
    seen.push_back("event");
    quitWhenBoth();
  }));
  SetEvent(event);
  loop.setTimer(1, 10000, [&] { loop.postQuit(-1); });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the loop did not take the event's signal";
  close(readEnd);
  CloseHandle(event);
}

TEST_F(Loop, WaitEndsOnObjectInputOrTimeOut) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Without a loop on the thread only the object counts.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 30, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  {
    MessageLoop loop;
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 30, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);

    // A message queued before the call counts as input.
    loop.post(WM_COMMAND, printNow);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    // The object comes before waiting input.
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
    loop.pumpPending();
    // A message posted by another thread during the wait ends it.
    std::thread poster([&] {
      usleep(20000);
      loop.post(WM_COMMAND, fileNew);
    });
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 10000, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, PM_REMOVE));
    EXPECT_EQ(msg.wParam, fileNew);

    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    std::thread([&] {
      EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &mutex, 30, QS_ALLINPUT, 0), WAIT_FAILED) << "a mutex cannot be watched";
    }).join();
    CloseHandle(mutex);
  }
  CloseHandle(event);
}

TEST_F(Loop, TimersRepeatUntilKilledAndNeverHoldAPump) {
  MessageLoop loop;
  int ticks = 0;
  loop.setHandler([&](const MSG& msg) {
    if (msg.message != WM_TIMER || msg.wParam != 7) return;
    if (++ticks == 3) {
      loop.killTimer(7);
      loop.postQuit(0);
    }
  });
  loop.setTimer(7, 1);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(ticks, 3);

  // A timer whose callback takes longer than its interval is due again at once; a pump still ends.
  int slow = 0;
  loop.setTimer(9, 10, [&] {
    ++slow;
    usleep(20000);
  });
  usleep(20000);
  loop.pumpPending();
  EXPECT_EQ(slow, 1);
  EXPECT_TRUE(loop.killTimer(9));
  EXPECT_FALSE(loop.killTimer(9));
}

TEST_F(Loop, NestedLoopStandsInForTheOuterOne) {
  MessageLoop outer;
  {
    MessageLoop inner;
    EXPECT_EQ(MessageLoop::current(), &inner);
  }
  EXPECT_EQ(MessageLoop::current(), &outer);
  std::thread([] { EXPECT_EQ(MessageLoop::current(), nullptr); }).join();
}
} // namespace
