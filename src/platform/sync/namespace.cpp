#include "platform/sync/namespace.h"

#include "base/caller.h"
#include "base/root.h"
#include "platform/sync/root.h"
#include "platform/sync/sync.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The record of the fallback folder, under the root.
constexpr const char* recordName = "named-objects";
// The random end mkdtemp gives a folder name.
constexpr size_t suffixLength = 6;

std::string predictableFolder(const std::string& root) {
  return objectsFolder() + "/" + userPrefix() + hashText(root);
}

enum class Found { Ours, Missing, Foreign, Failed };

// Opens the folder at `path` (made first when `create`). Anything there that is not a folder of ours
// closed to others (another user's folder, ours open to others, a link) is Foreign and stays
// untouched. Missing only without `create`.
Found openFolder(const std::string& path, bool create, int& fd) {
  fd = -1;
  for (int tries = 0; tries < 100; ++tries) {
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      setLastError(win32FromErrno(errno));
      return Found::Failed;
    }
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno == ENOENT && create) continue; // its last object's closer removed it meanwhile
    if (errno == ENOENT) return Found::Missing;
    if (errno == ENOTDIR || errno == ELOOP || errno == EACCES) return Found::Foreign;
    setLastError(win32FromErrno(errno));
    return Found::Failed;
  }
  if (fd < 0) {
    setLastError(winerr::Timeout);
    return Found::Failed;
  }
  if (!privateToUs(fd, S_IFDIR)) {
    close(fd);
    fd = -1;
    return Found::Foreign;
  }
  return Found::Ours;
}

// The fallback folder the record names, when there is a record of ours naming one of this root's.
// Only the name is taken from the record, so it can never lead outside the objects folder.
std::optional<std::string> recordedFolder(const std::string& root, const std::string& predictable) {
  int fd = open((root + "/" + recordName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  ssize_t length = -1;
  struct stat info{};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == fileUid() && (info.st_mode & 022) == 0)
    length = pread(fd, text, sizeof text, 0);
  close(fd);
  if (length <= 0) return std::nullopt;
  std::string_view name(text, static_cast<size_t>(length));
  if (name.ends_with('\n')) name.remove_suffix(1);
  const std::string stem = predictable.substr(predictable.rfind('/') + 1) + "-";
  if (name.size() != stem.size() + suffixLength || !name.starts_with(stem)) return std::nullopt;
  for (char c : name.substr(stem.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return objectsFolder() + "/" + std::string(name);
}

// Replaces the record with one naming `folder`: a temporary file beside it, flushed and renamed.
bool writeRecord(int rootFd, const std::string& root, const std::string& folder) {
  const std::string text = folder.substr(folder.rfind('/') + 1) + "\n";
  std::string temp = root + "/." + recordName + "-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    setLastError(win32FromErrno(errno));
    return false;
  }
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written || rename(temp.c_str(), (root + "/" + recordName).c_str()) != 0) {
    setLastError(win32FromErrno(written ? errno : error));
    unlink(temp.c_str());
    return false;
  }
  fsync(rootFd);
  return true;
}

// Opens the root to hold its lock while the fallback folder is chosen. The root must be ours and
// closed to others: a record in a folder others may write into could be planted.
int lockRoot(const std::string& root) {
  if (!ensureRavenquillRoot()) return -1;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    setLastError(win32FromErrno(errno));
    return -1;
  }
  if (!privateToUs(fd, S_IFDIR)) {
    close(fd);
    setLastError(winerr::AccessDenied);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      setLastError(win32FromErrno(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The predictable folder (or the recorded one) is not ours. Under the root's lock, so that the
// user's processes agree on one fallback: the one another process has just recorded, else a new one.
NamespaceFolder fallBack(const std::string& root, const std::string& predictable) {
  const int rootFd = lockRoot(root);
  if (rootFd < 0) return {};
  NamespaceFolder result;
  std::optional<std::string> recorded = recordedFolder(root, predictable);
  if (recorded && openFolder(*recorded, true, result.fd) == Found::Ours) {
    result.path = *recorded;
  } else {
    std::string made = predictable + "-" + std::string(suffixLength, 'X');
    if (!mkdtemp(made.data())) {
      setLastError(win32FromErrno(errno));
    } else if (openFolder(made, false, result.fd) != Found::Ours) {
      rmdir(made.c_str());
      setLastError(winerr::AccessDenied);
    } else if (!writeRecord(rootFd, root, made)) {
      close(result.fd);
      result.fd = -1;
      rmdir(made.c_str());
    } else {
      result.path = made;
    }
  }
  close(rootFd); // and with it the lock
  return result;
}
} // namespace

std::string hashText(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[i] = digits[hash & 15];
  return out;
}

std::string objectsFolder() {
  static const bool shm = access("/dev/shm", W_OK | X_OK) == 0;
  return shm ? "/dev/shm" : "/tmp";
}

std::string userPrefix() { return "rq-" + std::to_string(fileUid()) + "-"; }

bool privateToUs(int fd, mode_t type) {
  struct stat info{};
  return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == fileUid() &&
         (info.st_mode & 077) == 0;
}

int openOwnFolder(const std::string& path) {
  int fd = -1;
  switch (openFolder(path, false, fd)) {
  case Found::Ours: return fd;
  case Found::Missing: setLastError(winerr::FileNotFound); return -1;
  case Found::Foreign: setLastError(winerr::AccessDenied); return -1;
  case Found::Failed: return -1;
  }
  return -1;
}

NamespaceFolder openNamespace(bool create) {
  const std::string root = platformRoot();
  const std::string predictable = predictableFolder(root);
  const std::optional<std::string> recorded = recordedFolder(root, predictable);
  NamespaceFolder result;
  result.path = recorded ? *recorded : predictable;
  switch (openFolder(result.path, create, result.fd)) {
  case Found::Ours: return result;
  case Found::Failed: return {};
  case Found::Foreign:
    if (create) return fallBack(root, predictable);
    [[fallthrough]];
  case Found::Missing:
    // No folder of ours, so no object of ours either.
    setLastError(winerr::FileNotFound);
    return {};
  }
  return {};
}

std::string currentNamespaceFolder() {
  const std::string root = platformRoot();
  const std::string predictable = predictableFolder(root);
  return recordedFolder(root, predictable).value_or(predictable);
}
