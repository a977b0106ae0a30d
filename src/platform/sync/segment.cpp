#include "platform/sync/segment.h"

#include "base/text.h"
#include "platform/sync/root.h"
#include "platform/sync/sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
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

// The file of a named object, or empty with the last error set for a name Windows refuses.
std::string pathForName(std::u16string_view name) {
  char space = 'l'; // "Local\" and no prefix share one namespace
  if (name.starts_with(u"Local\\")) {
    name.remove_prefix(6);
  } else if (name.starts_with(u"Global\\")) {
    name.remove_prefix(7);
    space = 'g';
  }
  if (name.empty()) {
    setLastError(ERROR_INVALID_NAME);
    return {};
  }
  if (name.size() > maxNameUnits) {
    setLastError(ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  if (name.find(u'\\') != std::u16string_view::npos) {
    setLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  std::string file = "rq-" + std::to_string(getuid()) + "-" + hex(fnv1a(platformRoot())) + "-" + space + "-" +
                     escapedName(toNarrow(name));
  return objectsFolder() + "/" + file;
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

// One attempt of the protocol described in segment.h. Returns false to start over.
bool attempt(const std::string& path, const ObjectParams& params, bool create, OpenedObject& result) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    setLastError(errno == ENOENT ? winerr::FileNotFound : win32FromErrno(errno));
    return true;
  }
  if (lockByte0(fd, F_WRLCK, false)) {
    // No handle exists anywhere: what the file holds is a leftover.
    if (!stillNamed(fd, path)) {
      close(fd);
      return false;
    }
    if (!create) {
      unlink(path.c_str());
      close(fd);
      setLastError(winerr::FileNotFound);
      return true;
    }
    SharedHeader* header = buildFresh(fd, params);
    if (!header || !lockByte0(fd, F_RDLCK, false)) {
      if (header) munmap(header, Segment::dataOffset());
      unlink(path.c_str());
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

OpenedObject namedObject(const WCHAR* name, const ObjectParams& params, bool create) {
  std::string path = pathForName(name);
  if (path.empty()) return {};
  std::lock_guard guard(processTableLock);
  OpenedObject result = fromProcessTable(path, params.kind);
  if (result.existed) return result;
  for (int tries = 0; tries < 5000; ++tries) {
    if (attempt(path, params, create, result)) {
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
  if (!path_.empty() && lockByte0(fd_, F_WRLCK, false) && stillNamed(fd_, path_)) unlink(path_.c_str());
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
