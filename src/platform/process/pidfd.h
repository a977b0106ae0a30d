// pidfd system calls. Debian 12's <sys/pidfd.h> declares them without C linkage, so C++ cannot
// link against it; the calls are made directly.
#pragma once

#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

inline int openPidfd(pid_t pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

inline int signalPidfd(int pidfd, int signal) noexcept
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}
