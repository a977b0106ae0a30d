// Waking a poll loop through an eventfd: one increment to wake it, one read to take every wake-up
// that has come since. Neither blocks on a non-blocking eventfd, and neither can fail in a way the
// waker or the loop could act on (a full counter is still readable).
#pragma once

#include <cstdint>
#include <unistd.h>

inline void signalEventFd(int fd) noexcept
{
    const uint64_t one = 1;
    if (fd >= 0)
        [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

inline void drainEventFd(int fd) noexcept
{
    uint64_t count = 0;
    if (fd >= 0)
        [[maybe_unused]] ssize_t drained = read(fd, &count, sizeof count);
}
