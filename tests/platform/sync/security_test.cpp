// Named objects belong to their user: another local user can neither plant an object under our names
// (we refuse it with the Windows access-denied code) nor open, block or signal the objects we made.
#include "synctest.h"

#include "base/text.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using Security = SyncTest;

// The file that holds the object of `name`: made, found as the one file under /dev/shm whose name
// carries the marker, and closed again (so it is gone when this returns).
std::string objectFile(const std::u16string& name, const std::string& marker) {
  HANDLE made = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  EXPECT_NE(made, nullptr);
  std::string found;
  std::error_code none;
  for (fs::recursive_directory_iterator it("/dev/shm", fs::directory_options::skip_permission_denied, none), end;
       it != end; it.increment(none))
    if (it->path().filename().string().find(marker) != std::string::npos) found = it->path().string();
  CloseHandle(made);
  return found;
}

// A file at `path` (its folder made, ours and private, when missing) with the given owner and mode.
void plantFile(const std::string& path, uid_t owner, mode_t mode) {
  mkdir(fs::path(path).parent_path().c_str(), 0700);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(fchown(fd, owner, owner), 0);
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

void expectRefused(const std::u16string& name) {
  EXPECT_EQ(CreateSemaphoreW(nullptr, 1, 1, name.c_str()), nullptr);
  EXPECT_EQ(getLastError(), uint32_t(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(getLastError(), uint32_t(ERROR_ACCESS_DENIED));
}

TEST_F(Security, OurObjectsAreOursAlone) {
  HANDLE sema = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  ASSERT_NE(sema, nullptr);
  struct stat folder{}, file{};
  ASSERT_EQ(lstat(namedObjectFolder().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, geteuid());
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(namedObjectFolder())) {
    ASSERT_EQ(lstat(entry.path().c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
  CloseHandle(sema);
}

// Something planted where one of our objects would live is refused, not taken for our object. (A
// planted namespace folder is never used either: see namespace_test.cpp.)
TEST_F(Security, PlantedObjectsAreRefused) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& file)> plant;
  };
  const Case cases[] = {
      {"a file of another user", true, [](const std::string& file) { plantFile(file, kNobody, 0600); }},
      {"a file open to others", false, [](const std::string& file) { plantFile(file, geteuid(), 0666); }},
      {"a link to a file of ours", false,
       [](const std::string& file) {
         plantFile(file + ".target", geteuid(), 0600);
         ASSERT_EQ(symlink((file + ".target").c_str(), file.c_str()), 0);
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !isRoot()) continue;
    const std::string marker = "planted-" + std::to_string(getpid()) + "-" + std::to_string(++index);
    const std::u16string name = u"Local\\" + toWide(marker);
    const std::string file = objectFile(name, marker);
    ASSERT_FALSE(file.empty());
    c.plant(file);
    expectRefused(name);
    std::error_code none;
    fs::remove_all(namedObjectFolder(), none);
    fs::remove(file + ".target", none);
  }
}

// A process of another user: what it plants in our place is never taken for ours, and the objects we
// hold it can neither open, replace, block nor signal. Its own objects of the same names are its own.
TEST_F(Security, AnotherUserCanNeitherBlockNorSignalOurObjects) {
  if (!isRoot()) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string planted = namedObjectFolder();

  // Before we have any object, the other user makes our namespace folder and a semaphore in it.
  pid_t planter = startChild([&] {
    if (!becomeNobody() || mkdir(planted.c_str(), 0777) != 0 || chmod(planted.c_str(), 0777) != 0) return 1;
    int fd = open((planted + "/l-ravenhostSema").c_str(), O_RDWR | O_CREAT, 0666);
    return fd >= 0 && ftruncate(fd, 4096) == 0 ? 0 : 2;
  });
  ASSERT_EQ(waitChild(planter), 0);
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code none;
      fs::remove_all(folder, none);
    }
  } cleanup{planted};
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema"), nullptr);
  EXPECT_EQ(getLastError(), uint32_t(ERROR_FILE_NOT_FOUND)) << "the planted semaphore was taken for ours";

  // Our objects go to a private folder of our own instead; the planted one is left as it was.
  HANDLE sema = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
  ASSERT_NE(sema, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(getLastError(), 0u);
  const std::string folder = namedObjectFolder();
  EXPECT_NE(folder, planted);
  EXPECT_EQ(std::distance(fs::directory_iterator(planted), {}), 1);
  EXPECT_EQ(fs::file_size(planted + "/l-ravenhostSema"), 4096u);
  pid_t intruder = startChild([&] {
    if (!becomeNobody()) return 100;
    int succeeded = 0;
    for (const char* file : {"/l-ravenhostSema", "/l-FinishPrintEv"})
      if (open((folder + file).c_str(), O_RDWR) >= 0) succeeded |= 1;
    if (open((folder + "/l-other").c_str(), O_RDWR | O_CREAT, 0666) >= 0) succeeded |= 2;
    if (rename(folder.c_str(), (folder + ".moved").c_str()) == 0) succeeded |= 4;
    // By name it reaches objects of its own: a semaphore without a count and a signalled event.
    if (OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Local\\ravenhostSema")) succeeded |= 8;
    HANDLE itsSema = CreateSemaphoreW(nullptr, 0, 1, u"Local\\ravenhostSema");
    HANDLE itsEvent = CreateEventW(nullptr, FALSE, FALSE, u"Local\\FinishPrintEv");
    if (!itsSema || !itsEvent || getLastError() == uint32_t(ERROR_ALREADY_EXISTS)) succeeded |= 16;
    if (itsEvent) SetEvent(itsEvent);
    CloseHandle(itsSema);
    CloseHandle(itsEvent);
    return succeeded;
  });
  EXPECT_EQ(waitChild(intruder), 0);
  EXPECT_EQ(WaitForSingleObject(sema, 0), WAIT_OBJECT_0) << "blocked by the other user";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "signalled by the other user";
  CloseHandle(sema);
  CloseHandle(event);
  EXPECT_FALSE(fs::exists(folder));
}
} // namespace
