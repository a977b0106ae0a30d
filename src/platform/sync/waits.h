// Time limits of waits, on the monotonic clock so a change of the wall clock neither ends a wait
// early nor stretches it. Internal to the sync service.
#pragma once

#include "platform/wintypes.h"

#include <chrono>
#include <cstdint>
#include <ctime>

class Deadline {
public:
  explicit Deadline(DWORD milliseconds)
      : infinite_(milliseconds == INFINITE),
        at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : milliseconds)) {}

  bool infinite() const noexcept { return infinite_; }
  bool passed() const noexcept { return !infinite_ && std::chrono::steady_clock::now() >= at_; }
  std::chrono::microseconds remaining() const noexcept;
  // The deadline as an absolute CLOCK_MONOTONIC time (steady_clock is CLOCK_MONOTONIC on Linux).
  timespec monotonic() const noexcept;

private:
  bool infinite_;
  std::chrono::steady_clock::time_point at_;
};

// Sleeps while *word == expected, until woken or the deadline. Works across processes on a
// shared mapping. Returns false when the deadline has passed.
bool futexWait(uint32_t* word, uint32_t expected, const Deadline& deadline) noexcept;
// Wakes every waiter on the word; each re-checks what it waits for.
void futexWakeAll(uint32_t* word) noexcept;
