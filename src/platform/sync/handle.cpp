#include "platform/sync/handle.h"

#include "platform/sync/waits.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {
// Live handles of this process. A handle is the object's address; the table turns a stale or
// made-up value into ERROR_INVALID_HANDLE instead of a wild pointer.
std::mutex tableLock;
std::unordered_map<PlatformObject*, std::unique_ptr<PlatformObject>>& table() {
  static auto* live = new std::unordered_map<PlatformObject*, std::unique_ptr<PlatformObject>>();
  return *live;
}
} // namespace

DWORD PlatformObject::wait(DWORD) {
  setLastError(winerr::InvalidHandle);
  return WAIT_FAILED;
}

HANDLE adoptHandle(std::unique_ptr<PlatformObject> object) {
  PlatformObject* raw = object.get();
  std::lock_guard guard(tableLock);
  table().emplace(raw, std::move(object));
  return raw;
}

PlatformObject* lookupHandle(HANDLE handle) noexcept {
  std::lock_guard guard(tableLock);
  auto found = table().find(handle);
  if (found == table().end()) {
    setLastError(winerr::InvalidHandle);
    return nullptr;
  }
  return found->second.get();
}

BOOL CloseHandle(HANDLE handle) {
  std::unique_ptr<PlatformObject> closing;
  {
    std::lock_guard guard(tableLock);
    auto found = table().find(handle);
    if (found == table().end()) {
      setLastError(winerr::InvalidHandle);
      return FALSE;
    }
    closing = std::move(found->second);
    table().erase(found);
  }
  closing.reset(); // outside the lock: closing a named object may touch its files
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  PlatformObject* object = lookupHandle(handle);
  return object ? object->wait(milliseconds) : WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > 64 || !handles) {
    setLastError(winerr::InvalidParameter);
    return WAIT_FAILED;
  }
  if (waitAll) {
    setLastError(winerr::NotSupported);
    return WAIT_FAILED;
  }
  std::vector<PlatformObject*> objects;
  for (DWORD i = 0; i < count; ++i) {
    PlatformObject* object = lookupHandle(handles[i]);
    if (!object) return WAIT_FAILED;
    objects.push_back(object);
  }
  // The objects live on different wait words, so any-of is a poll with a short, growing pause;
  // the print jobs wait on one object at a time and never pay for it.
  Deadline deadline(milliseconds);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD result = objects[i]->wait(0);
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return result + i;
      if (result == WAIT_FAILED) return WAIT_FAILED;
    }
    if (deadline.passed()) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::min(pause, deadline.remaining()));
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}
