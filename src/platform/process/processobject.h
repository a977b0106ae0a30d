// The process object behind an HPROCESS and the ways a child is started. Internal to the process
// service.
#pragma once

#include "platform/process/process.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessObject {
    pid_t pid = 0;
    int pidfd = -1;
    std::mutex lock;
    bool ended = false;  // status collected; the child stays a zombie until the handle is closed
    bool reaped = false; // by terminateProcessGroup
    DWORD exitCode = STILL_ACTIVE;
    bool terminateAsked = false;
    UINT terminateCode = 0;
};

// Takes the child's exit status if it has ended, leaving it unreaped; true when it has ended (now or
// before). Never blocks.
bool collectExitStatus(ProcessObject& process);

// Starts the child with fork and exec, for what posix_spawn cannot do (a parent-death signal,
// descriptors at given numbers, another account). Returns 0 and the pid, or an errno value. `program`
// is argv[0] when it holds a "/", else it is searched in PATH. `envp` is the child's environment.
int forkAndExec(const std::string& program, char* const* argv, char* const* envp, const ProcessStart& start,
                pid_t& pid);
