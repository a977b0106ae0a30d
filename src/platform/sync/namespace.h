// Where the named objects of a user live. Internal to the sync service.
//
// Each user has, for each root, a namespace folder under /dev/shm (/tmp where there is none):
// "rq-<uid>-<hash of the root>", mode 0700. The user is whoever the thread acts for (fileUid()): a
// server thread serving a caller makes and finds the caller's namespace, and the caller's own
// processes (the converter started as the caller) find the same one.
//
// That name is predictable, and /dev/shm is open to every user: another user may make a folder (or
// a link) of that name first. Such a folder is never used, nor is ours when it is open to others.
// The user's processes then meet in a fresh folder beside it ("rq-<uid>-<hash>-XXXXXX", made by
// mkdtemp) whose name is recorded in the file "named-objects" under the root. The root is the user's
// own and closed to others, so nobody else can plant or change the record. Once a record exists it
// rules, also after the planted folder is gone: a process still holding objects in the recorded
// folder and one starting later must meet in the same place. A recorded folder that went with its
// last object is made again under its name, and one that someone else planted meanwhile is replaced
// by a fresh one.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// 16 hex digits of a 64-bit FNV-1a hash of the bytes: names derived from text of any length.
std::string hashText(std::string_view bytes);

// The folder under which every namespace folder lies.
std::string objectsFolder();

// "rq-<uid>-": the start of the name of every namespace folder of the acting user.
std::string userPrefix();

// Whether `fd` is of the given type (S_IFDIR, S_IFREG), belongs to the acting user and is closed to
// everybody else.
bool privateToUs(int fd, mode_t type);

// Opens an existing folder of the acting user, closed to others and not through a link; -1 with
// the last error set otherwise.
int openOwnFolder(const std::string& path);

struct NamespaceFolder {
  int fd = -1;      // the folder, open; -1 on failure, with the last error set
  std::string path;
};

// Opens the namespace folder of the acting user for the current root. A creator makes it when
// missing and falls back to a fresh recorded folder when the predictable one is not ours; an opener
// gets ERROR_FILE_NOT_FOUND when there is no folder of ours (so no object either).
NamespaceFolder openNamespace(bool create);

// The namespace folder in use for the current root: the recorded one, else the predictable one. It
// need not exist.
std::string currentNamespaceFolder();
