#include "pdflib/read/doclock.h"

#include "base/diag.h"
#include "base/ex.h"

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfmem";

// What this thread holds of one lock. The flags are kept per lock rather than once per thread: a
// thread that holds one document's writer lock must still lock a second document it edits.
struct Held {
    const CRWCriticalSection* lock;
    bool writer;
    int readers;
};

thread_local std::vector<Held> tHeld;

Held& heldFor(const CRWCriticalSection& lock)
{
    for (Held& h : tHeld)
        if (h.lock == &lock)
            return h;
    tHeld.push_back({&lock, false, 0});
    return tHeld.back();
}

const Held* findHeld(const CRWCriticalSection& lock) noexcept
{
    for (const Held& h : tHeld)
        if (h.lock == &lock)
            return &h;
    return nullptr;
}

// An entry that holds nothing goes, so that a destroyed lock leaves no trace behind.
void forgetIfIdle(const CRWCriticalSection& lock) noexcept
{
    std::erase_if(tHeld, [&](const Held& h) { return h.lock == &lock && !h.writer && h.readers == 0; });
}

// Enters the reader side `count` times; the registrations that fail are dropped from the flags.
void reenterReaders(CRWCriticalSection& lock, Held& held) noexcept
{
    const int wanted = held.readers;
    held.readers = 0;
    for (int i = 0; i < wanted; ++i) {
        if (lock.EnterReader())
            ++held.readers;
        else
            outputDebugString("lock reader failed");
    }
}

} // namespace

DocLock::DocLock(CRWCriticalSection& lock)
    : lock_(lock)
{
    this->lock();
}

DocLock::~DocLock()
{
    unlock();
}

void DocLock::lock()
{
    if (owns_)
        return;
    Held& held = heldFor(lock_);
    if (held.writer)
        return;
    // A reader registration of this thread would keep its own writer waiting.
    for (int i = 0; i < held.readers; ++i) {
        try {
            lock_.LeaveReader();
        } catch (const Ex&) {
            // The count says nobody is registered: nothing to step out of.
        }
    }
    if (!lock_.EnterWriter()) {
        reenterReaders(lock_, held);
        forgetIfIdle(lock_);
        throw Ex(kSrc, __LINE__, "lock writer failed");
    }
    held.writer = true;
    owns_ = true;
}

void DocLock::unlock() noexcept
{
    if (!owns_)
        return;
    owns_ = false;
    Held& held = heldFor(lock_);
    if (held.writer) {
        lock_.LeaveWriter();
        held.writer = false;
    }
    reenterReaders(lock_, held);
    forgetIfIdle(lock_);
}

bool DocLock::enterReader(CRWCriticalSection& lock)
{
    Held& held = heldFor(lock);
    // The holder of the writer lock may read; registering would only make its next guard wait.
    if (!held.writer && !lock.EnterReader()) {
        forgetIfIdle(lock);
        return false;
    }
    ++held.readers;
    return true;
}

void DocLock::leaveReader(CRWCriticalSection& lock)
{
    Held& held = heldFor(lock);
    if (held.readers > 0) {
        --held.readers;
        if (!held.writer)
            lock.LeaveReader();
    }
    forgetIfIdle(lock);
}

bool DocLock::threadHoldsWriter(const CRWCriticalSection& lock) noexcept
{
    const Held* h = findHeld(lock);
    return h && h->writer;
}

int DocLock::threadReaderCount(const CRWCriticalSection& lock) noexcept
{
    const Held* h = findHeld(lock);
    return h ? h->readers : 0;
}
