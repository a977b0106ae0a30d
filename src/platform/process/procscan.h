// Finding and ending processes by image name: a scan of /proc limited to our own user's living
// processes.
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct ProcessEntry {
    pid_t pid = 0;
    uid_t realUid = 0;
    bool zombie = false;     // ended, not yet reaped ("Z") or being torn down ("X")
    std::string imagePath;   // the executable (/proc/<pid>/exe), empty when it cannot be read
};

// Reads one process from /proc; false when it is gone or unreadable.
bool readProcessEntry(pid_t pid, ProcessEntry& entry);

// Whether the base name of `imagePath` is `imageName`, compared without regard to ASCII case and
// with a trailing ".exe" on either side ignored ("WINWORD.EXE" matches ".../winword").
bool imageNameMatches(std::string_view imagePath, std::u16string_view imageName);

// The living processes of user `owner` (never this process) whose image matches `imageName`.
std::vector<pid_t> findProcessesByName(std::u16string_view imageName, uid_t owner);
std::vector<pid_t> findProcessesByName(std::u16string_view imageName); // our own real uid

// Every process whose process group is `group`, whoever owns it, zombies included.
std::vector<pid_t> processGroupMembers(pid_t group);

struct SessionMember {
    pid_t pid = 0;
    pid_t parent = 0;
    bool zombie = false;
};

// Every process of session `session`, whoever owns it, zombies included.
std::vector<SessionMember> processSessionMembers(pid_t session);

struct KillOutcome {
    int matched = 0; // processes found by name
    int killed = 0;  // of those, sent SIGKILL
};

// The session of process `pid`; -1 when it is gone.
pid_t sessionOf(pid_t pid);

// Whether no process `pid` runs: there is none, or it has ended and waits to be reaped.
bool processGone(pid_t pid);

// Ends our processes with the given image name (the first found, or all) with SIGKILL, waiting up to
// 2 s for each to be gone, so a second call never counts a dying process again. When some could not
// be ended the thread's last error says why; none matched gives ERROR_FILE_NOT_FOUND.
KillOutcome killProcessesByName(std::u16string_view imageName, bool all = false);
