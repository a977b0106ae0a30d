#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "platform/sync/waits.h"

#include <cerrno>
#include <unistd.h>

namespace {
// The Windows mutex is a robust pthread mutex in the shared header: the kernel marks it when its
// owner thread ends or its process dies, which is exactly Windows abandonment.
class MutexObject : public SyncObject {
public:
  using SyncObject::SyncObject;

  DWORD wait(DWORD ms) override {
    pthread_mutex_t* mutex = &header()->mutex;
    int rc;
    if (ms == INFINITE) {
      rc = pthread_mutex_lock(mutex);
    } else if (ms == 0) {
      rc = pthread_mutex_trylock(mutex);
    } else {
      timespec at = Deadline(ms).monotonic();
      rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &at);
    }
    switch (rc) {
    case 0:
      taken(false);
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      pthread_mutex_consistent(mutex);
      taken(true);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      setLastError(win32FromErrno(rc));
      return WAIT_FAILED;
    }
  }

  BOOL release() {
    SharedHeader* shared = header();
    if (shared->ownerTid != gettid() || shared->recursion == 0) {
      setLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // Cleared before the unlock: once unlocked, another thread may own it and write these fields.
    const uint32_t recursion = shared->recursion;
    const int32_t ownerPid = shared->ownerPid, ownerTid = shared->ownerTid;
    if (--shared->recursion == 0) {
      shared->ownerPid = 0;
      shared->ownerTid = 0;
    }
    if (pthread_mutex_unlock(&shared->mutex) != 0) {
      // A thread that reuses the id of a dead owner does not own what the dead one abandoned.
      shared->recursion = recursion;
      shared->ownerPid = ownerPid;
      shared->ownerTid = ownerTid;
      setLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

private:
  // Book-keeping of the owner; only the owning thread touches it.
  void taken(bool abandoned) {
    header()->recursion = abandoned ? 1 : header()->recursion + 1;
    header()->ownerPid = getpid();
    header()->ownerTid = gettid();
  }
};
} // namespace

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES*, BOOL initialOwner, const WCHAR* name) {
  ObjectParams params;
  params.kind = ObjectKind::Mutex;
  params.initialOwner = initialOwner != FALSE;
  return handleFor<MutexObject>(createObject(name, params));
}

HANDLE OpenMutexW(DWORD, BOOL, const WCHAR* name) {
  return handleFor<MutexObject>(openObject(name, ObjectKind::Mutex));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto* object = handleAs<MutexObject>(mutex);
  return object ? object->release() : FALSE;
}
