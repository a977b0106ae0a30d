// Files as kernel32 has them: move, copy, delete, attributes, folder creation. Paths are wide text,
// converted to UTF-8 and used as Linux paths ("\" is an ordinary character); they are never cut at
// 260 characters.
#pragma once

#include "platform/wintypes.h"

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

constexpr LONG ERROR_NOT_SAME_DEVICE = 17;
constexpr LONG ERROR_FILE_EXISTS = 80;

// Renames `from` to `to`. Without MOVEFILE_REPLACE_EXISTING an existing `to` (file or folder) makes
// it fail with ERROR_ALREADY_EXISTS, checked and renamed in one step. With it, a regular file that is
// replaced hands its permissions (and owner, where this thread may) to the file that takes its name;
// a symbolic link at `to` is replaced itself. With MOVEFILE_COPY_ALLOWED a file moves to another
// file system by copy (as CopyFileW) and delete; when the source cannot be deleted the call fails
// with that error, the source stays and the copy is removed again (unless it replaced an existing
// `to`, which stays replaced). A folder cannot cross file systems (ERROR_NOT_SAME_DEVICE).
BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags);
// MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED): no replacing, files may cross file systems.
BOOL MoveFileW(const WCHAR* from, const WCHAR* to);

// Copies a regular file's content, permissions and modification time. The copy appears whole or not
// at all (written beside `to` as AtomicFile writes). With failIfExists an existing `to` makes it fail
// with ERROR_FILE_EXISTS; otherwise it is replaced and keeps its own permissions (and owner, where
// this thread may). A symbolic link at `to` is followed only as a save follows it (resolveSaveTarget):
// another user's link is refused with ERROR_ACCESS_DENIED. A folder (or a FIFO, a device) on either
// side: ERROR_ACCESS_DENIED.
BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL failIfExists);

// Removes a file (a folder: ERROR_ACCESS_DENIED).
BOOL DeleteFileW(const WCHAR* path);

// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_READONLY when the owner may not write,
// FILE_ATTRIBUTE_HIDDEN for a name starting with ".", FILE_ATTRIBUTE_NORMAL when none of these;
// INVALID_FILE_ATTRIBUTES with the last error set when the path does not exist.
DWORD GetFileAttributesW(const WCHAR* path);

// Creates one folder (its parent must exist: else ERROR_PATH_NOT_FOUND; an existing path:
// ERROR_ALREADY_EXISTS). The security attributes are ignored; the umask applies.
BOOL CreateDirectoryW(const WCHAR* path, const void* securityAttributes);
