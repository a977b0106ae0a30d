/*
 * Serves the clock and random bytes from one shared state guarded by a mutex. While a FixedSeams
 * object has set `fixed`, tickCountMs, currentTime and fillRandom answer from the stored tick,
 * time and splitmix64 seed. Otherwise they use the steady clock, time() and getrandom. The lock is
 * held only to read the state, and is released before those system calls.
 */
#include "base/seams.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/random.h>

namespace {

struct State {
    std::mutex mutex;
    bool fixed = false;
    std::time_t time = 0;
    uint32_t tick = 0;
    uint64_t seed = 0;
};

State& state()
{
    static State s;
    return s;
}

// splitmix64: a fixed seed gives the same bytes on every machine.
uint64_t nextFixed(uint64_t& x)
{
    // Each call advances the seed; fillRandom uses one 64-bit output per byte and keeps only its
    // low eight bits.
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

uint32_t tickCountMs()
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.fixed)
            return s.tick;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The truncation to 32 bits makes the count wrap about every 49.7 days, as a tick count does.
    return static_cast<uint32_t>(ms.count());
}

std::time_t currentTime()
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.fixed)
            return s.time;
    }
    return std::time(nullptr);
}

void fillRandom(void* out, size_t n)
{
    auto* p = static_cast<unsigned char*>(out);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.fixed) {
            for (size_t i = 0; i < n; ++i)
                p[i] = static_cast<unsigned char>(nextFixed(s.seed));
            return;
        }
    }
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(p + got, n - got, 0);
        // A zero or negative return, EINTR included, stops the loop; the shortfall is made up
        // below.
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (got < n) {
        // getrandom cannot fail on a sane kernel; keep going with a seeded generator if it does.
        std::random_device device;
        for (; got < n; ++got)
            p[got] = static_cast<unsigned char>(device());
    }
}

size_t randomIndex(size_t count)
{
    uint32_t value = 0;
    fillRandom(&value, sizeof value);
    return value % count;
}

FixedSeams::FixedSeams(std::time_t time, uint32_t tick, uint64_t seed)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fixed = true;
    s.time = time;
    s.tick = tick;
    s.seed = seed;
}

FixedSeams::~FixedSeams()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Only the flag is cleared; the seed keeps its advanced value until the next FixedSeams sets
    // it again.
    s.fixed = false;
}
