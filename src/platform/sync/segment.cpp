#include "platform/sync/segment.h"

#include "base/text.h"
#include "platform/sync/root.h"
#include "platform/sync/sync.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr uint32_t headerMagic = 0x52515359; // "RQSY"
constexpr size_t maxNameUnits = 260;

// ---- names

uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

std::string hex(uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = digits[value & 15];
  return out;
}

std::string escapedName(const std::string& utf8) {
  std::string out;
  for (unsigned char c : utf8) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  // Object names are case-sensitive and file names hold 255 bytes: a long name keeps a readable
  // start and a hash of the whole.
  if (out.size() > 180) out = out.substr(0, 160) + "~" + hex(fnv1a(utf8));
  return out;
}

std::string objectsFolder() {
  static const bool shm = access("/dev/shm", W_OK | X_OK) == 0;
  return shm ? "/dev/shm" : "/tmp";
}

// "rq-<uid>-": the start of every namespace folder of this user (and of the files of the earlier
// layout, which kept every object directly in the objects folder).
std::string userPrefix() { return "rq-" + std::to_string(geteuid()) + "-"; }

// Only a file of ours that no other user may read or write is one of our objects: another user's
// file planted under our name would hand them our waits and signals.
bool privateToUs(int fd, mode_t type) {
  struct stat info{};
  return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

struct ObjectPath {
  std::string folder; // the namespace folder: this user's, for this root
  std::string file;   // the object's file in it
  std::string full() const { return folder + "/" + file; }
};

// Where a named object lives, or nothing with the last error set for a name Windows refuses.
std::optional<ObjectPath> pathForName(std::u16string_view name) {
  char space = 'l'; // "Local\" and no prefix share one namespace
  if (name.starts_with(u"Local\\")) {
    name.remove_prefix(6);
  } else if (name.starts_with(u"Global\\")) {
    name.remove_prefix(7);
    space = 'g';
  }
  if (name.empty()) {
    setLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  if (name.size() > maxNameUnits) {
    setLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  if (name.find(u'\\') != std::u16string_view::npos) {
    setLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return ObjectPath{namedObjectFolder(), std::string(1, space) + "-" + escapedName(toNarrow(name))};
}

// Opens the namespace folder (making it when asked), or -1 with the last error set. A folder of that
// name that is not ours alone (made by another user, open to others, a link) is refused: whoever
// can write into it could plant or replace our objects.
int openNamespace(const std::string& folder, bool create) {
  if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    setLastError(win32FromErrno(errno));
    return -1;
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    setLastError(errno == ENOENT ? winerr::FileNotFound
                 : errno == ENOTDIR || errno == ELOOP ? winerr::AccessDenied
                                                      : win32FromErrno(errno));
    return -1;
  }
  if (!privateToUs(fd, S_IFDIR)) {
    close(fd);
    setLastError(winerr::AccessDenied);
    return -1;
  }
  return fd;
}

// Removes an object's file; the namespace folder goes with its last object (it stays while any other
// object is in it, and a creator that opened it meanwhile simply makes it again).
void removeObjectFile(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

// ---- the lifetime lock

bool lockByte0(int fd, short type, bool block) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Still the file the name leads to (not one a last closer has removed meanwhile)?
bool stillNamed(int fd, const std::string& path) {
  struct stat opened{}, named{};
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

size_t segmentBytes(const ObjectParams& params) {
  return Segment::dataOffset() + (params.kind == ObjectKind::Mapping ? params.dataBytes : 0);
}

SharedHeader* mapHeader(int fd) {
  void* at = mmap(nullptr, Segment::dataOffset(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<SharedHeader*>(at);
}

bool initMutex(SharedHeader* header, bool initialOwner) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&header->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) return false;
  if (initialOwner && pthread_mutex_lock(&header->mutex) == 0) {
    header->ownerPid = getpid();
    header->ownerTid = gettid();
    header->recursion = 1;
  }
  return true;
}

// Builds a fresh object in the (zeroed) file. Returns the mapped header or null.
SharedHeader* buildFresh(int fd, const ObjectParams& params) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(segmentBytes(params))) != 0) {
    setLastError(errno == EFBIG || errno == EINVAL ? winerr::NotEnoughMemory : win32FromErrno(errno));
    return nullptr;
  }
  SharedHeader* header = mapHeader(fd);
  if (!header) {
    setLastError(winerr::NotEnoughMemory);
    return nullptr;
  }
  header->kind = static_cast<uint32_t>(params.kind);
  header->state = params.initial;
  header->maximum = params.maximum;
  header->manualReset = params.manualReset ? 1 : 0;
  header->dataBytes = params.dataBytes;
  if (params.kind == ObjectKind::Mutex && !initMutex(header, params.initialOwner)) {
    munmap(header, Segment::dataOffset());
    setLastError(winerr::NotEnoughMemory);
    return nullptr;
  }
  std::atomic_ref<uint32_t>(header->magic).store(headerMagic, std::memory_order_release);
  return header;
}

void pauseBeforeRetry() {
  thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(gettid()));
  std::this_thread::sleep_for(std::chrono::microseconds(200 + jitter() % 800));
}

// Objects of this process by file, so its handles to one object share one lock and one mapping
// (a second open file description would hold a lock of its own and never let the last closer in).
std::mutex processTableLock;
std::map<std::string, std::weak_ptr<Segment>>& processTable() {
  static auto* objects = new std::map<std::string, std::weak_ptr<Segment>>();
  return *objects;
}

OpenedObject fromProcessTable(const std::string& path, ObjectKind kind) {
  auto found = processTable().find(path);
  if (found == processTable().end()) return {};
  std::shared_ptr<Segment> segment = found->second.lock();
  if (!segment) {
    processTable().erase(found);
    return {};
  }
  if (segment->header()->kind != static_cast<uint32_t>(kind)) {
    setLastError(winerr::InvalidHandle);
    return {nullptr, true};
  }
  return {segment, true};
}

// Opens the object's file in the namespace folder: a creator makes it new (O_EXCL: never through a
// link, never one someone else made) or takes the existing one. -1 with the last error set when there
// is none or it is not ours alone; -2 to start over (the folder went with its last object meanwhile).
int openObjectFile(int folder, const ObjectPath& where, bool create) {
  constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) {
    int fd = openat(folder, where.file.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return fd;
    if (errno == ENOENT) return -2;
    if (errno != EEXIST) {
      setLastError(win32FromErrno(errno));
      return -1;
    }
  }
  int fd = openat(folder, where.file.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT && create) return -2; // removed by its last closer meanwhile
    setLastError(errno == ENOENT ? winerr::FileNotFound : errno == ELOOP ? winerr::AccessDenied : win32FromErrno(errno));
    return -1;
  }
  if (!privateToUs(fd, S_IFREG)) {
    close(fd);
    setLastError(winerr::AccessDenied);
    return -1;
  }
  return fd;
}

// One attempt of the protocol described in segment.h. Returns false to start over.
bool attempt(int folder, const ObjectPath& where, const ObjectParams& params, bool create, OpenedObject& result) {
  const int fd = openObjectFile(folder, where, create);
  if (fd == -2) return false;
  if (fd < 0) return true;
  const std::string path = where.full();
  if (lockByte0(fd, F_WRLCK, false)) {
    // No handle exists anywhere: what the file holds is a leftover.
    if (!stillNamed(fd, path)) {
      close(fd);
      return false;
    }
    if (!create) {
      removeObjectFile(path);
      close(fd);
      setLastError(winerr::FileNotFound);
      return true;
    }
    SharedHeader* header = buildFresh(fd, params);
    if (!header || !lockByte0(fd, F_RDLCK, false)) {
      if (header) munmap(header, Segment::dataOffset());
      removeObjectFile(path);
      close(fd);
      return true;
    }
    result = {std::make_shared<Segment>(fd, header, path), false};
    return true;
  }
  if ((errno != EAGAIN && errno != EACCES) || !lockByte0(fd, F_RDLCK, true)) {
    setLastError(win32FromErrno(errno));
    close(fd);
    return true;
  }
  struct stat info{};
  SharedHeader* header = nullptr;
  bool usable = stillNamed(fd, path) && fstat(fd, &info) == 0 &&
                static_cast<size_t>(info.st_size) >= Segment::dataOffset() && (header = mapHeader(fd)) != nullptr &&
                std::atomic_ref<uint32_t>(header->magic).load(std::memory_order_acquire) == headerMagic;
  if (!usable) {
    // Removed meanwhile, or its creator died half-way: the next attempt sorts it out.
    if (header) munmap(header, Segment::dataOffset());
    close(fd);
    return false;
  }
  auto segment = std::make_shared<Segment>(fd, header, path);
  if (header->kind != static_cast<uint32_t>(params.kind)) {
    setLastError(winerr::InvalidHandle);
    return true; // the segment goes, and with it this process's lock
  }
  result = {std::move(segment), true};
  return true;
}

// ---- stale objects

// Removes an object file that no process holds any more.
bool removeIfStale(int folder, const char* file, const std::string& path) {
  int fd = openat(folder, file, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool stale = privateToUs(fd, S_IFREG) && lockByte0(fd, F_WRLCK, false) && stillNamed(fd, path);
  if (stale) unlink(path.c_str());
  close(fd);
  return stale;
}

// A file of the earlier layout: "rq-<uid>-<16 hex digits>-<l|g>-<name>".
bool isEarlierLayoutFile(std::string_view name) {
  name.remove_prefix(userPrefix().size());
  if (name.size() < 20 || name[16] != '-' || (name[17] != 'l' && name[17] != 'g') || name[18] != '-') return false;
  return name.substr(0, 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

size_t sweepNamespace(const std::string& folder) {
  int fd = openNamespace(folder, false);
  if (fd < 0) return 0;
  DIR* entries = fdopendir(fd);
  if (!entries) {
    close(fd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") removed += removeIfStale(fd, entry->d_name, folder + "/" + entry->d_name);
  }
  closedir(entries);
  rmdir(folder.c_str()); // only when nothing is left in it
  return removed;
}

// A process sweeps once, at its first named object (a forked child counts as a process of its own).
void sweepOncePerProcess() {
  static std::atomic<pid_t> sweptIn{0};
  const pid_t self = getpid();
  pid_t before = sweptIn.load();
  if (before != self && sweptIn.compare_exchange_strong(before, self)) removeStaleNamedObjects();
}

OpenedObject namedObject(const WCHAR* name, const ObjectParams& params, bool create) {
  std::optional<ObjectPath> where = pathForName(name);
  if (!where) return {};
  sweepOncePerProcess();
  const std::string path = where->full();
  std::lock_guard guard(processTableLock);
  OpenedObject result = fromProcessTable(path, params.kind);
  if (result.existed) return result;
  for (int tries = 0; tries < 5000; ++tries) {
    const int folder = openNamespace(where->folder, create);
    if (folder < 0) return {};
    const bool done = attempt(folder, *where, params, create, result);
    close(folder);
    if (done) {
      if (result.segment) processTable()[path] = result.segment;
      return result;
    }
    pauseBeforeRetry();
  }
  setLastError(winerr::Timeout);
  return {};
}

OpenedObject unnamedObject(const ObjectParams& params) {
  int fd = memfd_create("ravenquill-object", MFD_CLOEXEC);
  if (fd < 0) {
    setLastError(win32FromErrno(errno));
    return {};
  }
  SharedHeader* header = buildFresh(fd, params);
  if (!header) {
    close(fd);
    return {};
  }
  return {std::make_shared<Segment>(fd, header, std::string()), false};
}
} // namespace

size_t Segment::dataOffset() noexcept {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

Segment::~Segment() {
  // A mutex that a thread of this process still owns stays mapped: the thread's robust list points
  // into the mapping, and the kernel writes there when the thread ends.
  bool ownedHere = header_->kind == static_cast<uint32_t>(ObjectKind::Mutex) && header_->ownerPid == getpid();
  if (!ownedHere) munmap(header_, dataOffset());
  if (!path_.empty() && lockByte0(fd_, F_WRLCK, false) && stillNamed(fd_, path_)) removeObjectFile(path_);
  close(fd_);
}

OpenedObject createObject(const WCHAR* name, const ObjectParams& params) {
  OpenedObject result = name && *name ? namedObject(name, params, true) : unnamedObject(params);
  if (result.segment) setLastError(result.existed ? winerr::AlreadyExists : winerr::Success);
  return result;
}

OpenedObject openObject(const WCHAR* name, ObjectKind kind) {
  if (!name || !*name) {
    setLastError(winerr::InvalidParameter);
    return {};
  }
  ObjectParams params;
  params.kind = kind;
  OpenedObject result = namedObject(name, params, false);
  if (result.segment) setLastError(winerr::Success);
  return result;
}

size_t removeStaleNamedObjects() {
  const std::string top = objectsFolder();
  DIR* entries = opendir(top.c_str());
  if (!entries) return 0;
  const std::string prefix = userPrefix();
  size_t removed = 0;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    struct stat info{};
    if (!name.starts_with(prefix) || fstatat(dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode))
      removed += sweepNamespace(top + "/" + name);
    else if (S_ISREG(info.st_mode) && isEarlierLayoutFile(name))
      removed += removeIfStale(dirfd(entries), entry->d_name, top + "/" + name);
  }
  closedir(entries);
  return removed;
}

std::string namedObjectFolder() {
  return objectsFolder() + "/" + userPrefix() + hex(fnv1a(platformRoot()));
}
