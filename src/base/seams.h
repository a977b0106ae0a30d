// Time and randomness that reach output (/ID, dates, nonces) come through here, so that tests can fix
// them and compare output byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Milliseconds of a monotonic clock (the Windows tick count).
uint32_t tickCountMs();
// The wall clock, seconds since 1970.
std::time_t currentTime();
// Unpredictable bytes, or a fixed sequence while the seams are fixed.
void fillRandom(void* out, size_t n);
// A random index below `count` (which must not be 0), made of four bytes of fillRandom.
size_t randomIndex(size_t count);

// While a FixedSeams object lives, the clock stands still at the given values and the random bytes
// follow from the seed. Tests only; one at a time.
class FixedSeams {
public:
    FixedSeams(std::time_t time, uint32_t tick, uint64_t seed);
    ~FixedSeams();
    FixedSeams(const FixedSeams&) = delete;
    FixedSeams& operator=(const FixedSeams&) = delete;
};
