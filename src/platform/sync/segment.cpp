#include "platform/sync/segment.h"

#include "base/caller.h"
#include "base/text.h"
#include "platform/sync/namespace.h"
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
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr uint32_t headerMagic = 0x52515359; // "RQSY"
constexpr size_t maxNameUnits = 260;

// ---- names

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
  if (out.size() > 180) out = out.substr(0, 160) + "~" + hashText(utf8);
  return out;
}

struct ObjectPath {
  std::string folder; // the namespace folder: the acting user's, for this root
  std::string file;   // the object's file in it
  std::string full() const { return folder + "/" + file; }
};

// The file name of a named object in its namespace folder, or nothing with the last error set for a
// name Windows refuses.
std::optional<std::string> fileForName(std::u16string_view name) {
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
  return std::string(1, space) + "-" + escapedName(toNarrow(name));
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

// Whether the entry `name` of the open folder is a file or a folder of the acting user (never
// through a link); another user's entry is not even opened.
bool ownEntry(int folder, const char* name, mode_t type) {
  struct stat info{};
  return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && (info.st_mode & S_IFMT) == type &&
         info.st_uid == fileUid();
}

// Removes an object file that no process holds any more.
bool removeIfStale(int folder, const char* file, const std::string& path) {
  if (!ownEntry(folder, file, S_IFREG)) return false;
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

// Sweeps one namespace folder of ours (the predictable one or a fallback, of any root); a folder
// that is not ours alone is neither entered nor removed.
size_t sweepNamespace(const std::string& folder) {
  int fd = openOwnFolder(folder);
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
  // Only when nothing is left in it, and only the folder that was swept: while this sweep ran, the
  // folder may have gone with its last object and something else (another user's plant, say) taken
  // its name, which is not ours to remove.
  struct stat swept{}, now{};
  const bool same = fstat(fd, &swept) == 0 && lstat(folder.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
                    swept.st_dev == now.st_dev && swept.st_ino == now.st_ino;
  closedir(entries);
  if (same) rmdir(folder.c_str());
  return removed;
}

// A process sweeps once for each user it acts for, at its first named object as that user (a forked
// child counts as a process of its own): a server serving callers sweeps each caller's namespaces.
void sweepOncePerUser() {
  static std::mutex lock;
  static pid_t sweptIn = 0;
  static auto* swept = new std::set<uid_t>();
  {
    std::lock_guard guard(lock);
    if (sweptIn != getpid()) {
      sweptIn = getpid();
      swept->clear();
    }
    if (!swept->insert(fileUid()).second) return;
  }
  removeStaleNamedObjects();
}

OpenedObject namedObject(const WCHAR* name, const ObjectParams& params, bool create) {
  std::optional<std::string> file = fileForName(name);
  if (!file) return {};
  sweepOncePerUser();
  std::lock_guard guard(processTableLock);
  for (int tries = 0; tries < 5000; ++tries) {
    // Chosen again on each attempt: the folder may go with its last object, or a planted one send
    // the user's processes to the recorded fallback meanwhile.
    NamespaceFolder folder = openNamespace(create);
    if (folder.fd < 0) return {};
    const ObjectPath where{folder.path, *file};
    OpenedObject result = fromProcessTable(where.full(), params.kind);
    const bool done = result.existed || attempt(folder.fd, where, params, create, result);
    close(folder.fd);
    if (done) {
      if (result.segment) processTable()[where.full()] = result.segment;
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
    if (!name.starts_with(prefix)) continue;
    // Another user may plant entries with our prefix: only folders and files of ours count.
    if (ownEntry(dirfd(entries), entry->d_name, S_IFDIR))
      removed += sweepNamespace(top + "/" + name);
    else if (isEarlierLayoutFile(name))
      removed += removeIfStale(dirfd(entries), entry->d_name, top + "/" + name);
  }
  closedir(entries);
  return removed;
}

std::string namedObjectFolder() { return currentNamespaceFolder(); }
