/*
 * Implements Windows semaphores whose count is the shared header's state word. CreateSemaphoreW
 * checks the limits, then builds or reuses the object through createObject, while OpenSemaphoreW
 * only finds a live named one. A waiter takes one unit by compare-exchange and sleeps on the futex
 * while the count is zero. A release adds units up to the maximum and wakes every sleeper, and
 * each sleeper tries again.
 */
#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "platform/sync/waits.h"

namespace {
class SemaphoreObject : public SyncObject {
public:
  using SyncObject::SyncObject;

  DWORD wait(DWORD ms) override {
    Deadline deadline(ms);
    for (;;) {
      uint32_t count = state().load(std::memory_order_acquire);
      if (count > 0) {
        // A failed exchange means another thread changed the count, so it reloads and retries
        // instead of sleeping.
        if (state().compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return WAIT_OBJECT_0;
        continue;
      }
      // Sleeps only while the word still reads 0, and any wake or changed count loops back to
      // retry.
      if (!futexWait(&header()->state, 0, deadline)) return WAIT_TIMEOUT;
    }
  }

  std::unique_ptr<PlatformObject> duplicate() const override {
    return std::make_unique<SemaphoreObject>(segment());
  }
  bool satisfiedBy(uint32_t count) const noexcept override { return count > 0; }

  BOOL release(LONG releaseCount, LONG* previousCount) {
    if (releaseCount <= 0) {
      setLastError(winerr::InvalidParameter);
      return FALSE;
    }
    uint32_t count = state().load(std::memory_order_acquire);
    do {
      // Widened to 64 bits so the sum cannot wrap: count 3, release 2, maximum 4 fails with
      // nothing changed.
      if (uint64_t(count) + uint64_t(releaseCount) > header()->maximum) {
        setLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
      }
    } while (!state().compare_exchange_weak(count, count + uint32_t(releaseCount), std::memory_order_acq_rel));
    if (previousCount) *previousCount = LONG(count);
    futexWakeAll(&header()->state);
    return TRUE;
  }
};
} // namespace

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES*, LONG initialCount, LONG maximumCount, const WCHAR* name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    setLastError(winerr::InvalidParameter);
    return nullptr;
  }
  ObjectParams params;
  params.kind = ObjectKind::Semaphore;
  params.initial = uint32_t(initialCount);
  params.maximum = uint32_t(maximumCount);
  return handleFor<SemaphoreObject>(createObject(name, params));
}

HANDLE OpenSemaphoreW(DWORD, BOOL, const WCHAR* name) {
  return handleFor<SemaphoreObject>(openObject(name, ObjectKind::Semaphore));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  auto* object = handleAs<SemaphoreObject>(semaphore);
  return object ? object->release(releaseCount, previousCount) : FALSE;
}
