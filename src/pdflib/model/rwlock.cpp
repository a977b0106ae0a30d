#include "pdflib/model/rwlock.h"

#include "base/diag.h"
#include "base/ex.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>

namespace {
constexpr const char* kSrc = "critsec";

using Clock = std::chrono::steady_clock;

// The longest finite Windows wait; it keeps a deadline far from the clock's overflow.
constexpr std::chrono::milliseconds kLongestWait{0xFFFFFFFEu};

// Identifies the calling thread for lock ownership. A finished thread's std::thread::id can be handed
// to a new thread, which would then inherit a lock the old one died holding; a serial is never reused.
uint64_t threadSerial() noexcept
{
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}
} // namespace

// A manual-reset event: stays signalled until reset, and a set wakes every waiter.
class CRWCriticalSection::NoReadersEvent {
public:
    explicit NoReadersEvent(bool signalled) noexcept
        : signalled_(signalled)
    {
    }

    void set()
    {
        {
            std::lock_guard lock(m_);
            signalled_ = true;
        }
        cv_.notify_all();
    }

    void reset()
    {
        std::lock_guard lock(m_);
        signalled_ = false;
    }

    bool waitFor(std::chrono::milliseconds time)
    {
        std::unique_lock lock(m_);
        return cv_.wait_until(lock, Clock::now() + time, [this] { return signalled_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_;
};

// A mutex with the properties of a Windows one: it belongs to the thread that took it, that thread may
// take it again (each take needs its own release), and a release from any other thread is refused.
// Unlike Windows there is no abandoned state: a thread that ends holding it leaves it held.
class CRWCriticalSection::WriterMutex {
public:
    bool lockFor(std::chrono::milliseconds time)
    {
        const uint64_t self = threadSerial();
        std::unique_lock lock(m_);
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            return true;
        }
        if (!cv_.wait_until(lock, Clock::now() + time, [this] { return depth_ == 0; }))
            return false;
        owner_ = self;
        depth_ = 1;
        return true;
    }

    bool unlock()
    {
        {
            std::lock_guard lock(m_);
            if (depth_ == 0 || owner_ != threadSerial())
                return false;
            if (--depth_ > 0)
                return true;
            owner_ = 0;
        }
        cv_.notify_all();
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t owner_ = 0;
    int depth_ = 0;
};

CRWCriticalSection::CRWCriticalSection(std::chrono::milliseconds waitTime)
    : waitTime_(std::clamp(waitTime, std::chrono::milliseconds::zero(), kLongestWait))
{
    try {
        noReaders_ = std::make_unique<NoReadersEvent>(true);
        writerMutex_ = std::make_unique<WriterMutex>();
    } catch (const std::exception&) {
        throw Ex(kSrc, __LINE__, "unable to create critsec");
    }
}

CRWCriticalSection::~CRWCriticalSection()
{
    std::lock_guard guard(readerCountGuard_);
    if (readerCount_ != 0)
        outputDebugString("m_nReaders != 0");
}

bool CRWCriticalSection::EnterReader()
{
    // The writer mutex is held only to register, so that a waiting writer keeps new readers out.
    if (!writerMutex_->lockFor(waitTime_))
        return false;
    {
        std::lock_guard guard(readerCountGuard_);
        if (readerCount_++ == 0)
            noReaders_->reset();
    }
    writerMutex_->unlock();
    return true;
}

void CRWCriticalSection::LeaveReader()
{
    std::lock_guard guard(readerCountGuard_);
    // The count never goes below zero: a negative count would let the next reader in without
    // resetting the event, and a writer could then enter beside it.
    if (readerCount_ == 0)
        throw Ex(kSrc, __LINE__, "num readers < 0");
    if (--readerCount_ == 0)
        noReaders_->set();
}

bool CRWCriticalSection::EnterWriter()
{
    // Always the mutex first, then the event: holding the mutex stops new readers while the ones
    // inside drain.
    if (!writerMutex_->lockFor(waitTime_))
        return false;
    if (!noReaders_->waitFor(waitTime_)) {
        writerMutex_->unlock();
        return false;
    }
    return true;
}

void CRWCriticalSection::LeaveWriter()
{
    writerMutex_->unlock();
}
