// DocLock: the scoped writer lock of a document. Edits of a document run under it; a thread that
// already holds the writer lock passes through nested guards for free, and a thread that reads the
// document is upgraded to writer for the guard's life and becomes a reader again afterwards.
#pragma once

#include "pdflib/model/rwlock.h"

class DocLock {
public:
    // Takes the lock (see lock()).
    explicit DocLock(CRWCriticalSection& lock);
    // unlock(); never throws.
    ~DocLock();
    DocLock(const DocLock&) = delete;
    DocLock& operator=(const DocLock&) = delete;

    // Nothing when this thread holds the writer lock already (the guard then does not own it).
    // Otherwise leaves this thread's reader registrations, enters the writer side and owns it. Throws
    // Ex "lock writer failed" after the lock's wait time; the reader registrations are restored first.
    void lock();
    // Only when the guard owns the lock: leaves the writer side and enters the reader side again for
    // each registration the thread held; a failed re-entry goes to the debugger output ("lock reader
    // failed"), never thrown.
    void unlock() noexcept;
    bool ownsLock() const noexcept { return owns_; }

    // The reader side, recorded in this thread's flags so that a guard taken meanwhile can step out
    // of it instead of waiting for itself. enterReader is false after the wait time.
    static bool enterReader(CRWCriticalSection& lock);
    static void leaveReader(CRWCriticalSection& lock);
    static bool threadHoldsWriter(const CRWCriticalSection& lock) noexcept;
    static int threadReaderCount(const CRWCriticalSection& lock) noexcept;

private:
    CRWCriticalSection& lock_;
    bool owns_ = false;
};
