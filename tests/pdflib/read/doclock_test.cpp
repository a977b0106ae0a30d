#include "base/diag.h"
#include "base/ex.h"
#include "pdflib/read/doclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kShort = 200ms; // the lock's wait time in these tests

// Whether another thread could take the writer side right now (within the lock's wait time).
bool otherCanWrite(CRWCriticalSection& lock)
{
    return std::async(std::launch::async, [&] {
               const bool in = lock.EnterWriter();
               if (in)
                   lock.LeaveWriter();
               return in;
           })
        .get();
}

bool otherCanRead(CRWCriticalSection& lock)
{
    return std::async(std::launch::async, [&] {
               const bool in = lock.EnterReader();
               if (in)
                   lock.LeaveReader();
               return in;
           })
        .get();
}

} // namespace

TEST(DocLock, NestedGuardsOnOneThreadAreFree)
{
    CRWCriticalSection lock(kShort);
    {
        DocLock outer(lock);
        EXPECT_TRUE(outer.ownsLock());
        {
            DocLock inner(lock);
            EXPECT_FALSE(inner.ownsLock());
        }
        // The inner guard's end released nothing.
        EXPECT_TRUE(DocLock::threadHoldsWriter(lock));
        EXPECT_FALSE(otherCanRead(lock));
    }
    EXPECT_FALSE(DocLock::threadHoldsWriter(lock));
    EXPECT_TRUE(otherCanWrite(lock));
}

TEST(DocLock, AReaderIsUpgradedForTheGuardsLife)
{
    CRWCriticalSection lock(kShort);
    ASSERT_TRUE(DocLock::enterReader(lock));
    {
        // Without stepping out of its reader registration the thread would wait for itself.
        DocLock guard(lock);
        EXPECT_TRUE(guard.ownsLock());
        EXPECT_FALSE(otherCanRead(lock));
    }
    // A reader again: others read along, no one writes.
    EXPECT_EQ(DocLock::threadReaderCount(lock), 1);
    EXPECT_TRUE(otherCanRead(lock));
    EXPECT_FALSE(otherCanWrite(lock));
    DocLock::leaveReader(lock);
    EXPECT_TRUE(otherCanWrite(lock));
}

TEST(DocLock, EachDocumentHasItsOwnLock)
{
    CRWCriticalSection first(kShort);
    CRWCriticalSection second(kShort);
    DocLock a(first);
    DocLock b(second);
    EXPECT_TRUE(b.ownsLock());
    EXPECT_FALSE(otherCanWrite(second));
}

TEST(DocLock, WriterTimeOut)
{
    CRWCriticalSection lock(kShort);
    std::promise<void> holding;
    std::promise<void> release;
    std::thread other([&] {
        while (!lock.EnterWriter()) {
        }
        holding.set_value();
        release.get_future().wait();
        lock.LeaveWriter();
    });
    holding.get_future().wait();
    try {
        DocLock guard(lock);
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "lock writer failed");
    }
    EXPECT_FALSE(DocLock::threadHoldsWriter(lock));
    release.set_value();
    other.join();
    DocLock guard(lock);
    EXPECT_TRUE(guard.ownsLock());
}

// The reader side cannot be entered again when the guard ends: reported, never thrown. The other
// thread takes the writer side between the guard's release and its re-entry, which the test forces
// by releasing the writer side itself.
TEST(DocLock, ReaderReentryFailureGoesToTheDebuggerOutput)
{
    CRWCriticalSection lock(kShort);
    std::vector<std::string> debug;
    setDiagSink([&](DiagKind kind, std::string_view text) {
        if (kind == DiagKind::Debug)
            debug.emplace_back(text);
    });
    ASSERT_TRUE(DocLock::enterReader(lock));
    std::promise<void> writing;
    std::promise<void> release;
    std::thread other;
    {
        DocLock guard(lock);
        other = std::thread([&] {
            while (!lock.EnterWriter()) {
            }
            writing.set_value();
            release.get_future().wait();
            lock.LeaveWriter();
        });
        lock.LeaveWriter();
        writing.get_future().wait();
    }
    release.set_value();
    other.join();
    setDiagSink(nullptr);
    EXPECT_EQ(debug, std::vector<std::string>{"lock reader failed"});
    EXPECT_EQ(DocLock::threadReaderCount(lock), 0);
    EXPECT_TRUE(otherCanWrite(lock));
}
