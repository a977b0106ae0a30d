#include "platform/sync/waits.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

std::chrono::microseconds Deadline::remaining() const noexcept {
  if (infinite_) return std::chrono::microseconds::max();
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::microseconds(0);
}

timespec Deadline::monotonic() const noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_.time_since_epoch()).count();
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  return at;
}

bool futexWait(uint32_t* word, uint32_t expected, const Deadline& deadline) noexcept {
  if (deadline.passed()) return false;
  timespec at = deadline.monotonic();
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC; not the private variant, as the
  // word lives in memory shared with other processes.
  long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline.infinite() ? nullptr : &at, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
  if (rc == -1 && errno == ETIMEDOUT) return false;
  return true; // woken, value already changed, or interrupted: the caller re-checks
}

void futexWakeAll(uint32_t* word) noexcept {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
