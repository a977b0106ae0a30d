// The Windows lifetime across processes: an object lives while any process holds a handle, and a
// holder that was killed leaves nothing behind that the next job could trip over.
#include "synctest.h"

#include "base/text.h"

#include <filesystem>
#include <atomic>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {
using Lifetime = SyncTest;

// How many files a folder holds (0 when it does not exist).
long filesIn(const std::string& folder) {
  std::error_code none;
  return std::distance(std::filesystem::directory_iterator(folder, none), {});
}

// A child that creates the print semaphore, takes its one count and waits to be killed.
pid_t startHolder(Pipe& taken) {
  return startChild([&] {
    HANDLE sema = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
    taken.send(sema && WaitForSingleObject(sema, 0) == WAIT_OBJECT_0 ? 'y' : 'n');
    pause();
    return 0;
  });
}

TEST_F(Lifetime, KilledHolderDoesNotBlockTheNextCreator) {
  Pipe taken;
  pid_t holder = startHolder(taken);
  ASSERT_EQ(taken.receive(), 'y');
  killChild(holder);

  HANDLE sema = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  ASSERT_NE(sema, nullptr);
  EXPECT_EQ(getLastError(), 0u) << "the dead holder's object must not survive it";
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_OBJECT_0);
  CloseHandle(sema);
}

// The other side of the rule: while a handle survives, so does the object, count taken and all.
TEST_F(Lifetime, ObjectLivesWhileAnotherProcessHoldsAHandle) {
  Pipe taken;
  pid_t holder = startHolder(taken);
  ASSERT_EQ(taken.receive(), 'y');
  HANDLE opened = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema");
  ASSERT_NE(opened, nullptr);
  killChild(holder);

  EXPECT_EQ(WaitForSingleObject(opened, 20), WAIT_TIMEOUT);
  HANDLE created = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(ReleaseSemaphore(created, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  CloseHandle(created);
  CloseHandle(opened);
}

TEST_F(Lifetime, SignalOfADeadProcessDoesNotCompleteTheNextWait) {
  pid_t printer = startChild([] {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
    return event && SetEvent(event) ? 0 : 1; // ends without closing, as a crash would
  });
  ASSERT_EQ(waitChild(printer), 0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv"), nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  EXPECT_EQ(getLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  CloseHandle(event);
}

// The print job's hand-shake: the job creates the event and waits, the printer side opens and sets it.
TEST_F(Lifetime, EventSetInAnotherProcessEndsTheWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  pid_t printer = startChild([] {
    usleep(50 * 1000);
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv");
    return opened && SetEvent(opened) ? 0 : 1;
  });
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(waitChild(printer), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

// Objects are files in the user's namespace folder under /dev/shm; none may outlive its last
// handle, nor a crash once the name is looked up again, and the folder goes with its last object.
TEST_F(Lifetime, NoFilesOutliveTheObjects) {
  std::u16string name = u"Local\\leftover-probe-" + toWide(std::to_string(getpid()));
  std::string marker = "leftover-probe-" + std::to_string(getpid());
  const std::string folder = namedObjectFolder();
  auto filesNamed = [&] {
    int found = 0;
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator(folder, none))
      if (entry.path().filename().string().find(marker) != std::string::npos) ++found;
    return found;
  };
  HANDLE sema = CreateSemaphoreW(nullptr, 0, 1, name.c_str());
  EXPECT_EQ(filesNamed(), 1);
  CloseHandle(sema);
  EXPECT_EQ(filesNamed(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));

  pid_t crashed = startChild([&] { return CreateMutexW(nullptr, TRUE, name.c_str()) ? 0 : 1; });
  ASSERT_EQ(waitChild(crashed), 0);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(filesNamed(), 0);
}

// Objects whose holders died are removed by the next process of the user that starts using named
// objects, whatever their names: nobody need look the name up again.
TEST_F(Lifetime, ObjectsOfKilledHoldersGoWhenTheNextProcessStarts) {
  const std::string folder = namedObjectFolder();
  Pipe made;
  pid_t holder = startChild([&] {
    HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, u"Local\\big-block");
    void* view = block ? MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view) std::memset(view, 0x5a, 1 << 20);
    HANDLE sema = CreateSemaphoreW(nullptr, 0, 1, u"Local\\held-semaphore");
    made.send(view && sema ? 'y' : 'n');
    if (view && sema) pause();
    return 0;
  });
  ASSERT_EQ(made.receive(), 'y');
  EXPECT_EQ(filesIn(folder), 2);
  killChild(holder);

  // A fresh process (this test's own child) starts with an object of another name.
  pid_t next = startChild([] {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\unrelated");
    return event && CloseHandle(event) ? 0 : 1;
  });
  EXPECT_EQ(waitChild(next), 0);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the killed holder's objects are still there";
}

// The sweep takes only what nobody holds: objects of this process and of a live one stay usable.
TEST_F(Lifetime, SweepLeavesObjectsThatAreStillHeld) {
  HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, u"Local\\mine");
  Pipe made;
  pid_t live = startChild([&] {
    HANDLE theirs = CreateSemaphoreW(nullptr, 1, 1, u"Local\\theirs");
    made.send(theirs ? 'y' : 'n');
    if (theirs) pause();
    return 0;
  });
  ASSERT_EQ(made.receive(), 'y');
  pid_t crashed = startChild([] { return CreateSemaphoreW(nullptr, 1, 1, u"Local\\dead") ? 0 : 1; });
  ASSERT_EQ(waitChild(crashed), 0);

  // (Another process of the user may sweep first; either way the dead one goes and nothing else.)
  removeStaleNamedObjects();
  EXPECT_EQ(filesIn(namedObjectFolder()), 2);
  ASSERT_TRUE(SetEvent(mine));
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
  HANDLE theirs = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\theirs");
  EXPECT_NE(theirs, nullptr);
  EXPECT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
  killChild(live);
  CloseHandle(theirs);
  CloseHandle(mine);
  EXPECT_FALSE(std::filesystem::exists(namedObjectFolder()));
}
} // namespace

namespace {
// Processes that create, take, release and close the print semaphore over and over: the object
// dies and is born again all the time, and no two of them may ever hold the count at once.
TEST_F(Lifetime, CreatorsRacingWithLastClosersKeepTheCountExclusive) {
  HANDLE board = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, u"Local\\board");
  auto* inside = static_cast<uint32_t*>(MapViewOfFile(board, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(inside, nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(startChild([] {
      HANDLE shared = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\board");
      auto* count = static_cast<uint32_t*>(MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, 0));
      if (!count) return 1;
      std::atomic_ref<uint32_t> held(*count);
      for (int round = 0; round < 1000; ++round) {
        HANDLE sema = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
        if (!sema || WaitForSingleObject(sema, 10000) != WAIT_OBJECT_0) return 2;
        if (held.fetch_add(1) != 0) return 3;
        held.fetch_sub(1);
        if (!ReleaseSemaphore(sema, 1, nullptr) || !CloseHandle(sema)) return 4;
      }
      return 0;
    }));
  for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
  UnmapViewOfFile(inside);
  CloseHandle(board);
}
} // namespace
