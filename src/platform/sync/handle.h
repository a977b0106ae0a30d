// Handles to kernel objects. Every service of the platform layer derives its objects from
// PlatformObject and hands them out through adoptHandle, so one CloseHandle and one
// WaitForSingleObject serve semaphores, events, mutexes, file mappings and processes alike.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <memory>

struct PlatformObject {
  PlatformObject() = default;
  PlatformObject(const PlatformObject&) = delete;
  PlatformObject& operator=(const PlatformObject&) = delete;
  virtual ~PlatformObject() = default;

  // Waits up to ms milliseconds (INFINITE: no limit, 0: a test) and takes what a satisfied wait
  // takes (a semaphore count, an auto-reset event's signal, a mutex). Returns WAIT_OBJECT_0,
  // WAIT_ABANDONED (a mutex whose owner died), WAIT_TIMEOUT, or WAIT_FAILED with the last error
  // set. Objects that cannot be waited on keep this default.
  virtual DWORD wait(DWORD ms);

  // Objects whose whole state is one futex word (events, semaphores) can be watched beside
  // descriptors (watch.h): a second handle object on the same kernel object, the word, and whether
  // a value of the word would satisfy a wait. Other objects keep these defaults: no duplicate.
  virtual std::unique_ptr<PlatformObject> duplicate() const { return nullptr; }
  virtual uint32_t* stateWord() const noexcept { return nullptr; }
  virtual bool satisfiedBy(uint32_t) const noexcept { return false; }
};

// A handle value no object ever has; CreateFileMappingW takes it for "no file".
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));

// Registers the object as a handle of this process; CloseHandle deletes it.
HANDLE adoptHandle(std::unique_ptr<PlatformObject> object);
// The object behind a live handle, or null with ERROR_INVALID_HANDLE.
PlatformObject* lookupHandle(HANDLE handle) noexcept;
template <class T> T* handleAs(HANDLE handle) noexcept {
  T* object = dynamic_cast<T*>(lookupHandle(handle));
  if (!object) setLastError(winerr::InvalidHandle);
  return object;
}

BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// waitAll FALSE: the index of the first signalled object (WAIT_OBJECT_0 + i, WAIT_ABANDONED + i).
// waitAll TRUE is not supported (WAIT_FAILED, ERROR_NOT_SUPPORTED). At most 64 handles.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
