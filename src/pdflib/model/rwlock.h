// CRWCriticalSection: the readers-writer lock every open document carries, so that several server
// threads can read one document together while an edit excludes everyone else.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

class CRWCriticalSection {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{30000};

    // `waitTime` bounds each wait of EnterReader and EnterWriter (taken as 0 when negative, and at
    // most 0xFFFFFFFE ms, the longest finite Windows wait). Throws Ex "unable to create critsec" when
    // the lock's parts cannot be made.
    explicit CRWCriticalSection(std::chrono::milliseconds waitTime = kDefaultWait);
    // Readers still registered are a caller's bug: reported on the diagnostics channel, never thrown.
    virtual ~CRWCriticalSection();

    CRWCriticalSection(const CRWCriticalSection&) = delete;
    CRWCriticalSection& operator=(const CRWCriticalSection&) = delete;

    // Registers a reader; readers never wait for each other, only for a writer. False after the wait
    // time, and then nothing is held.
    bool EnterReader();
    // Throws Ex "num readers < 0" when no reader is registered; the lock stays usable.
    void LeaveReader();

    // Stops new readers, then waits for the readers inside to leave. The writer lock belongs to the
    // calling thread, which may nest it (and may register as a reader meanwhile); a thread holding a
    // reader registration must not ask for it, as it would wait for itself, and a thread must not end
    // while holding it. False after a time-out, and then nothing is held.
    bool EnterWriter();
    // Releases one level of the writer lock; does nothing on a thread that does not hold it.
    void LeaveWriter();

private:
    class NoReadersEvent;
    class WriterMutex;

    std::unique_ptr<NoReadersEvent> noReaders_;
    std::unique_ptr<WriterMutex> writerMutex_;
    std::mutex readerCountGuard_;
    int readerCount_ = 0;
    std::chrono::milliseconds waitTime_;
};
