// The folder that holds a user's named objects. Its name is predictable, so another user can take it
// first: that must stop nothing (the user's processes meet in a private folder of their own, which
// the root records), and the sweep must leave such a folder alone. A thread acting for a caller
// makes the caller's objects, where the caller's own processes find them.
#include "synctest.h"

#include "base/caller.h"
#include "support/testcaller.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using Namespace = SyncTest;

// Removes what a test put outside its root (under /dev/shm, a caller's home), however it ends.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code none;
    fs::remove_all(path, none);
  }
};

// Something that stands where a namespace folder would be made, put there by another user or by
// mistake. `spare` is a private folder of ours, outside the objects folder, for a link to lead to.
struct Plant {
  const char* name;
  bool needsRoot;
  void (*make)(const std::string& path, const std::string& spare);
  bool link = false; // what it holds is in `spare`
  bool file = false; // it holds nothing
};

// A folder made with exactly `mode`. At no moment may it be a private folder of ours: a sweep in a
// process beside the test would take an empty one away.
void makeFolder(const std::string& path, mode_t mode) {
  const mode_t before = umask(0);
  const int made = mkdir(path.c_str(), mode);
  umask(before);
  ASSERT_EQ(made, 0) << path;
}

const Plant plants[] = {
    {"another user's folder", true,
     [](const std::string& path, const std::string&) {
       ASSERT_NO_FATAL_FAILURE(makeFolder(path, 0770));
       ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
       ASSERT_EQ(chmod(path.c_str(), 0700), 0);
     }},
    {"our folder open to others", false,
     [](const std::string& path, const std::string&) { ASSERT_NO_FATAL_FAILURE(makeFolder(path, 01777)); }},
    {"a link to a private folder of ours", false,
     [](const std::string& path, const std::string& spare) {
       ASSERT_EQ(mkdir(spare.c_str(), 0700), 0);
       ASSERT_EQ(symlink(spare.c_str(), path.c_str()), 0);
     },
     true},
    {"a file", false,
     [](const std::string& path, const std::string&) {
       int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
       ASSERT_GE(fd, 0);
       close(fd);
     },
     false, true},
};

// Points the root at a fresh private folder below the test's own: each case starts without a record.
std::string freshRoot(const std::string& base, int index) {
  const std::string root = base + "/case-" + std::to_string(index);
  EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
  setenv("RAVENQUILL_ROOT", root.c_str(), 1);
  return root;
}

struct stat entryAt(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

void expectUnchanged(const std::string& path, const struct stat& before) {
  const struct stat after = entryAt(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

// A folder of `owner`'s closed to everybody else, and every file in it too.
void expectPrivate(const std::string& folder, uid_t owner) {
  const struct stat info = entryAt(folder);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  std::error_code none;
  for (const auto& entry : fs::directory_iterator(folder, none)) {
    const struct stat file = entryAt(entry.path());
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_uid, owner);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
  }
}

// The print hand-shake across two processes: a second one (set up by `become`, with the root it
// leaves) opens the job's semaphore and event by name, gives the semaphore's count and waits for
// the event, which this process sets once it has the count.
void expectMeeting(HANDLE event, HANDLE sema, const std::function<bool()>& become = [] { return true; }) {
  pid_t other = startChild([&] {
    if (!become()) return 100;
    HANDLE itsEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv");
    HANDLE itsSema = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema");
    if (!itsEvent || !itsSema) return 1;
    if (!ReleaseSemaphore(itsSema, 1, nullptr)) return 2;
    return WaitForSingleObject(itsEvent, 10000) == WAIT_OBJECT_0 ? 0 : 3;
  });
  EXPECT_EQ(WaitForSingleObject(sema, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(waitChild(other), 0);
}

// Runs `body` once for each kind of plant (those that need root only as root): each with a fresh
// root, the plant standing where that root's predictable folder would be, and removed afterwards.
// `holds` is the folder with what the plant holds (empty for a file).
void forEachPlant(const std::function<void(const Plant& plant, const std::string& root, const std::string& planted,
                                           const std::string& holds)>& body) {
  const std::string base = std::getenv("RAVENQUILL_ROOT");
  int index = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    if (plant.needsRoot && !isRoot()) continue;
    const std::string root = freshRoot(base, ++index);
    const RemovedAtEnd planted{namedObjectFolder()};
    ASSERT_NO_FATAL_FAILURE(plant.make(planted.path, root + "/spare"));
    body(plant, root, planted.path, plant.file ? std::string() : plant.link ? root + "/spare" : planted.path);
  }
}

// Whatever stands in the predictable folder's place, the job and the printer meet in a private
// folder of the user's, and what was planted is left as it was.
TEST_F(Namespace, PlantedFolderStopsNothing) {
  forEachPlant([](const Plant& plant, const std::string& root, const std::string& planted, const std::string& holds) {
    const struct stat before = entryAt(planted);

    // The converter may look before the job has made anything: there is nothing of ours yet.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv"), nullptr);
    EXPECT_EQ(getLastError(), uint32_t(ERROR_FILE_NOT_FOUND));

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
    HANDLE sema = CreateSemaphoreW(nullptr, 0, 1, u"Local\\ravenhostSema");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(sema, nullptr);
    const std::string fallback = namedObjectFolder();
    EXPECT_TRUE(fallback.starts_with(planted + "-")) << fallback;
    expectPrivate(fallback, geteuid());
    expectMeeting(event, sema);
    CloseHandle(event);
    CloseHandle(sema);
    EXPECT_FALSE(fs::exists(fallback)) << "the folder outlived its last object";
    expectUnchanged(planted, before);
    if (!holds.empty()) {
      EXPECT_TRUE(fs::is_empty(holds));
    }

    // The record outlives the folder: the same one is made again, and replaced by a fresh one when
    // someone takes its name meanwhile.
    HANDLE again = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
    EXPECT_EQ(namedObjectFolder(), fallback);
    CloseHandle(again);
    const RemovedAtEnd taken{fallback};
    ASSERT_NO_FATAL_FAILURE(plant.make(taken.path, root + "/spare-2"));
    event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
    sema = CreateSemaphoreW(nullptr, 0, 1, u"Local\\ravenhostSema");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(sema, nullptr);
    EXPECT_NE(namedObjectFolder(), fallback);
    EXPECT_TRUE(namedObjectFolder().starts_with(planted + "-"));
    expectPrivate(namedObjectFolder(), geteuid());
    expectMeeting(event, sema);
    CloseHandle(event);
    CloseHandle(sema);
  });
}

// The sweep takes the leftovers in the fallback folder, and leaves the planted thing as it was:
// it does not even enter it, though what it holds looks like a leftover of ours.
TEST_F(Namespace, SweepLeavesAPlantedFolderAlone) {
  forEachPlant([](const Plant&, const std::string&, const std::string& planted, const std::string& holds) {
    const std::string lookalike = holds + "/l-leftover";
    if (!holds.empty()) {
      int fd = open(lookalike.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 4096), 0);
      close(fd);
    }
    const struct stat before = entryAt(planted);

    pid_t crashed = startChild([] { return CreateSemaphoreW(nullptr, 1, 1, u"Local\\dead") ? 0 : 1; });
    ASSERT_EQ(waitChild(crashed), 0);
    const std::string fallback = namedObjectFolder();
    ASSERT_NE(fallback, planted);

    // (Another process of the user may sweep first, a test running beside this one: either way the
    // same must hold.)
    removeStaleNamedObjects();
    EXPECT_FALSE(fs::exists(fallback)) << "the dead process's object is still there";
    expectUnchanged(planted, before);
    if (!holds.empty()) {
      EXPECT_TRUE(fs::exists(lookalike)) << "the sweep went into the planted folder";
    }
  });
}

// A server thread acting for a caller makes the caller's objects: in the caller's namespace, owned
// by the caller, found there by a process of the caller's with the caller's root (the converter);
// also when someone took the caller's predictable folder first. The server's own stays its own.
TEST_F(Namespace, ThreadActingForACallerMakesTheCallersObjects) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act for another user";
  const std::string ownFolder = namedObjectFolder();
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "the caller's folder planted" : "the caller's folder free");
    // A home of the caller's: a caller's root lies under its home.
    std::string home = (fs::temp_directory_path() / "rq-caller-XXXXXX").string();
    ASSERT_NE(mkdtemp(home.data()), nullptr);
    const RemovedAtEnd homeGoes{home};
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    const auto caller = testCaller(kNobody, home, "nobody");
    const std::string callerRoot = home + "/.local/share/ravenquill";

    std::string predictable, folder;
    HANDLE event = nullptr, sema = nullptr;
    std::thread call([&] {
      ActAsCaller acting(caller);
      if (!acting.ok()) return;
      predictable = namedObjectFolder();
      if (planted) {
        ActAsProcess self; // the planter: a folder of ours is another user's to the caller
        mkdir(predictable.c_str(), 0700);
      }
      event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
      sema = CreateSemaphoreW(nullptr, 0, 1, u"Local\\ravenhostSema");
      folder = namedObjectFolder();
    });
    call.join();
    const RemovedAtEnd plantGoes{planted ? predictable : std::string()};
    ASSERT_NE(event, nullptr);
    ASSERT_NE(sema, nullptr);
    EXPECT_TRUE(fs::path(predictable).filename().string().starts_with("rq-" + std::to_string(kNobody) + "-"));
    EXPECT_EQ(folder == predictable, !planted) << folder;
    expectPrivate(folder, kNobody);
    if (planted) {
      EXPECT_EQ(entryAt(callerRoot + "/named-objects").st_uid, kNobody);
    }
    EXPECT_EQ(namedObjectFolder(), ownFolder) << "the server's own namespace moved";

    expectMeeting(event, sema, [&] { return becomeNobody() && setenv("RAVENQUILL_ROOT", callerRoot.c_str(), 1) == 0; });
    CloseHandle(event);
    CloseHandle(sema);
    EXPECT_FALSE(fs::exists(folder));
  }
}
} // namespace
