// Semaphores, events, mutexes and file mappings with Windows semantics, shared between the
// processes of one user on one machine (one RAVENQUILL_ROOT). A name may carry "Local\" (the default
// namespace) or "Global\"; a null or empty name makes an object of this process alone. Each user has
// namespaces of its own, as each Windows session has: another local user can neither open our objects
// nor plant one under our names (an object that is not ours alone is refused with ERROR_ACCESS_DENIED),
// nor stop us from making them by taking our namespace's folder first. The user is the one the
// thread acts for (base/caller.h): a server thread serving a caller makes and opens the caller's
// objects, owned by the caller, where the caller's own processes find them.
//
// Lifetime is the Windows one: a named object lives while some process holds a handle to it (or a
// view of it) and dies with the last one, also when its holders were killed. A new creator then
// gets a fresh object: a count taken by a crashed holder or a signal left by a finished job is gone.
#pragma once

#include "platform/sync/handle.h"
#include "platform/wintypes.h"

#include <cstddef>
#include <string>

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// Access rights. Objects here do not check them (the user's own processes may do anything with
// its objects), but callers pass them as on Windows.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;

// Error codes of this service beyond those of wintypes.h.
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_INVALID_ADDRESS = 487;
constexpr LONG ERROR_MAPPED_ALIGNMENT = 1132;
constexpr LONG ERROR_NOT_SUPPORTED = 50;

// Create* and Open* fail with ERROR_ACCESS_DENIED when the object's file belongs to another user or
// is open to others. A namespace folder that is not the user's alone is never used: Create* then
// make the object in a fresh private folder, recorded under the root so that the user's other
// processes find it (with a root open to others, where the record could be planted, they fail with
// ERROR_ACCESS_DENIED instead).
// Create* open an existing object of the same name and kind instead (the last error is then
// ERROR_ALREADY_EXISTS, else 0); a name held by another kind fails with ERROR_INVALID_HANDLE.
// Open* fail with ERROR_FILE_NOT_FOUND when no live object has the name. Security attributes
// and inheritance are accepted and ignored.
HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount,
                        const WCHAR* name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name);
// Adds count (> 0); fails with ERROR_TOO_MANY_POSTS, changing nothing, past the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const WCHAR* name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name);
// An auto-reset event releases one waiter and resets; a manual-reset event releases every thread
// waiting when it is set, also those that find it reset again when they wake.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Owned by a thread, recursively. When the owning thread ends (or its process dies) without
// releasing it, the next wait gets WAIT_ABANDONED and owns it.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, const WCHAR* name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name);
// ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Only memory-backed mappings (file == INVALID_HANDLE_VALUE); their bytes start zeroed. A view
// keeps its mapping alive after the mapping's handle is closed.
HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const WCHAR* name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, const WCHAR* name);
// Offsets are multiples of 64 KiB as on Windows; bytesToMap 0 maps to the end.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, size_t bytesToMap);
BOOL UnmapViewOfFile(const void* baseAddress);

// Removes the files of named objects that no process holds any more (their holders exited without
// closing them, or were killed) in every namespace folder of the acting user, fallback folders
// included; returns how many it removed. Folders and files of other users are left alone, also
// those named like ours. A process runs it by itself at its first named object as each user.
size_t removeStaleNamedObjects();
// The folder of the acting user's named objects under the current root (made when an object needs
// it): the predictable one, or the recorded private folder that replaced it when it was not ours.
std::string namedObjectFolder();
