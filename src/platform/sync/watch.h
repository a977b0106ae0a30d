// A descriptor for a waitable object, so that a loop can poll our events and semaphores beside
// sockets and pipes. The objects themselves stay futex words in shared memory (their lifetime rules
// are untouched); a watcher thread per watch turns "signalled" into a readable eventfd.
#pragma once

#include "platform/sync/handle.h"

#include <memory>

class ObjectWatch {
public:
  // Watches the object behind `object` (an event or a semaphore); the watch holds the object as a
  // handle would, so closing `object` meanwhile is safe. Null with the last error set:
  // ERROR_INVALID_HANDLE, or ERROR_NOT_SUPPORTED for objects that cannot be watched (mutexes, file
  // mappings).
  static std::unique_ptr<ObjectWatch> create(HANDLE object);
  ~ObjectWatch();
  ObjectWatch(const ObjectWatch&) = delete;
  ObjectWatch& operator=(const ObjectWatch&) = delete;

  // Readable (POLLIN) once the object is signalled; it stays readable until take().
  int fd() const noexcept;
  // After fd() polled readable: takes what a satisfied wait takes (the auto-reset event's signal, a
  // semaphore count) and watches again. WAIT_OBJECT_0 when taken; WAIT_TIMEOUT when another waiter,
  // here or in another process, took it first. A signal that lands at any moment - before the watch
  // existed, between two polls, during take() - makes fd() readable again, so none is lost.
  DWORD take();

  struct State;

private:
  explicit ObjectWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
