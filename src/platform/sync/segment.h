// The shared state of one kernel object and the rule that keeps the Windows lifetime. Internal to
// the sync service.
//
// A named object is a file whose name derives from the namespace and the object's name, in the
// namespace folder of the acting user and the root (namespace.h). The folder and every file in it
// must belong to that user and be closed to others; objects are made with O_EXCL and O_NOFOLLOW, so
// nobody else's file or link is ever taken for ours. Every process holding a handle keeps one open
// file description on it with a shared OFD lock on byte 0; the kernel drops that lock when the
// process dies, however it dies. Whoever gets the exclusive lock therefore knows that no handle
// exists anywhere:
//   - a creator then resets the file and builds a fresh object, and turns its lock into a shared one
//     (atomically, so no second creator can slip in between);
//   - an opener reports "not found" and removes the leftover file;
//   - a process closing its last handle removes the file (and the folder, when it was the last);
//   - a process at its first named object as a user removes every such leftover of that user
//     (removeStaleNamedObjects).
// Someone who opened the file before it was removed finds, once it holds its shared lock, that the
// name now leads elsewhere (or nowhere) and starts over.
#pragma once

#include "platform/wintypes.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class ObjectKind : uint32_t { Semaphore = 1, Event, Mutex, Mapping };

// At the start of every object's segment; the data of a file mapping follows at dataOffset().
struct SharedHeader {
  uint32_t magic;        // written last by the creator: a header without it was never finished
  uint32_t kind;         // ObjectKind
  uint32_t state;        // futex word. Semaphore: the count. Event: bit 0 signalled, the bits
                         // above count the sets, so a manual-reset waiter sees a set it slept through
  uint32_t maximum;      // semaphore
  uint32_t manualReset;  // event
  uint32_t recursion;    // mutex: times the owner holds it
  int32_t ownerPid;      // mutex: process of the owning thread, 0 when free
  int32_t ownerTid;      // mutex: the owning thread, 0 when free
  uint64_t dataBytes;    // file mapping
  pthread_mutex_t mutex; // mutex: robust, recursive, process-shared
};

struct ObjectParams {
  ObjectKind kind = ObjectKind::Event;
  uint32_t initial = 0;
  uint32_t maximum = 0;
  bool manualReset = false;
  bool initialOwner = false;
  uint64_t dataBytes = 0;
};

// One object as this process sees it; all handles of the process to it (and views of a mapping)
// share it. Destroying it closes the process's last reference.
class Segment {
public:
  Segment(int fd, SharedHeader* header, std::string path) : fd_(fd), header_(header), path_(std::move(path)) {}
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  SharedHeader* header() const noexcept { return header_; }
  int fd() const noexcept { return fd_; }
  static size_t dataOffset() noexcept;

private:
  int fd_;
  SharedHeader* header_;
  std::string path_; // empty for an object without a name
};

struct OpenedObject {
  std::shared_ptr<Segment> segment; // null on failure, the last error set
  bool existed = false;
};

// A null or empty name makes an object of this process alone.
OpenedObject createObject(const WCHAR* name, const ObjectParams& params);
OpenedObject openObject(const WCHAR* name, ObjectKind kind);
