#include "pdflib/model/rwlock.h"

#include "base/diag.h"
#include "base/ex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPatient = 2000ms; // no wait of a passing run comes near it
constexpr milliseconds kShort = 200ms; // a wait that is meant to run out
constexpr milliseconds kSettle = 100ms; // for a started thread to reach the lock and block in it

// Runs f on a thread of its own: the writer lock belongs to a thread, so "someone else" must be one.
template <class F>
auto onOtherThread(F f)
{
    return std::async(std::launch::async, std::move(f)).get();
}

bool tryReader(CRWCriticalSection& lock)
{
    const bool in = lock.EnterReader();
    if (in)
        lock.LeaveReader();
    return in;
}

bool tryWriter(CRWCriticalSection& lock)
{
    const bool in = lock.EnterWriter();
    if (in)
        lock.LeaveWriter();
    return in;
}

// True when another thread can take the lock both ways, i.e. nobody holds anything any more.
bool freeForAll(CRWCriticalSection& lock)
{
    return onOtherThread([&] { return tryReader(lock); }) && onOtherThread([&] { return tryWriter(lock); });
}

bool isReady(std::future<bool>& f, milliseconds within = 0ms)
{
    return f.wait_for(within) == std::future_status::ready;
}

} // namespace

TEST(RWLockSharing, ReadersShareAndAWaitingWriterHoldsOffNewReaders)
{
    CRWCriticalSection lock(kPatient);
    ASSERT_TRUE(lock.EnterReader());
    // A second reader on another thread gets straight in: registering must not keep the mutex.
    ASSERT_TRUE(onOtherThread([&] { return lock.EnterReader(); }));

    std::promise<bool> writerIn;
    std::promise<void> writerMayLeave;
    std::promise<bool> thirdReaderIn;
    auto writerEntered = writerIn.get_future();
    auto thirdEntered = thirdReaderIn.get_future();
    std::jthread writer([&] {
        const bool in = lock.EnterWriter();
        writerIn.set_value(in);
        if (in) {
            writerMayLeave.get_future().wait_for(kPatient);
            lock.LeaveWriter();
        }
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(isReady(writerEntered)) << "the writer got in past two readers";

    std::jthread thirdReader([&] { thirdReaderIn.set_value(tryReader(lock)); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(isReady(thirdEntered)) << "a reader registered while a writer was waiting";

    lock.LeaveReader();
    EXPECT_FALSE(isReady(writerEntered)) << "the writer got in beside a reader";
    lock.LeaveReader();
    ASSERT_TRUE(isReady(writerEntered, kPatient));
    EXPECT_TRUE(writerEntered.get());
    EXPECT_FALSE(isReady(thirdEntered)) << "a reader got in beside the writer";

    writerMayLeave.set_value();
    ASSERT_TRUE(isReady(thirdEntered, kPatient));
    EXPECT_TRUE(thirdEntered.get());
}

TEST(RWLockTimeOut, FailedEnterWaitsItsTimeAndHoldsNothing)
{
    enum class Role { Reader, Writer };
    struct Row {
        const char* name;
        Role holder;
        Role contender;
    };
    const Row rows[] = {
        {"writer times out on readers inside (it has the mutex by then)", Role::Reader, Role::Writer},
        {"writer times out on the writer mutex", Role::Writer, Role::Writer},
        {"reader times out on the writer mutex", Role::Writer, Role::Reader},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CRWCriticalSection lock(kShort);
        ASSERT_TRUE(r.holder == Role::Reader ? lock.EnterReader() : lock.EnterWriter());

        const auto elapsed = onOtherThread([&] {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(r.contender == Role::Reader ? tryReader(lock) : tryWriter(lock));
            return std::chrono::steady_clock::now() - start;
        });
        EXPECT_GE(elapsed, kShort);

        if (r.holder == Role::Reader)
            lock.LeaveReader();
        else
            lock.LeaveWriter();
        EXPECT_TRUE(freeForAll(lock));
    }
}

TEST(RWLockMisuse, UnbalancedLeaveReaderThrowsAndTheLockStillExcludes)
{
    CRWCriticalSection lock(kShort);
    try {
        lock.LeaveReader();
        FAIL() << "no exception";
    } catch (const Ex& e) {
        EXPECT_STREQ(e.file(), "critsec");
        EXPECT_EQ(e.message(), "num readers < 0");
    }

    // A count left at -1 would let this reader in without marking the lock busy.
    ASSERT_TRUE(lock.EnterReader());
    EXPECT_FALSE(onOtherThread([&] { return tryWriter(lock); })) << "a writer got in beside a reader";
    lock.LeaveReader();
    EXPECT_TRUE(freeForAll(lock));
}

TEST(RWLockOwnership, WriterLockBelongsToItsThread)
{
    CRWCriticalSection lock(kShort);
    ASSERT_TRUE(lock.EnterWriter());
    // The holding thread may register as a reader and nest the writer lock, as with a Windows mutex.
    ASSERT_TRUE(lock.EnterReader());
    lock.LeaveReader();
    ASSERT_TRUE(lock.EnterWriter());
    lock.LeaveWriter();

    onOtherThread([&] { lock.LeaveWriter(); });
    EXPECT_FALSE(onOtherThread([&] { return tryReader(lock); }))
        << "another thread's LeaveWriter or the nested one released the lock";
    lock.LeaveWriter();
    EXPECT_TRUE(freeForAll(lock));
}

TEST(RWLockOwnership, ThreadThatEndsHoldingTheLockPassesNothingOn)
{
    // A new thread may get the id of one that has ended; it must not inherit that thread's lock.
    CRWCriticalSection lock(kShort);
    ASSERT_TRUE(onOtherThread([&] { return lock.EnterWriter(); }));
    EXPECT_FALSE(onOtherThread([&] { return tryWriter(lock); }));
}

class RWLockDestroy : public testing::Test {
protected:
    void SetUp() override
    {
        setDiagSink([this](DiagKind kind, std::string_view text) { lines.emplace_back(kind, std::string(text)); });
    }
    void TearDown() override { setDiagSink({}); }

    std::vector<std::pair<DiagKind, std::string>> lines;
};

TEST_F(RWLockDestroy, ReaderStillInsideOnlyEmitsDebugText)
{
    for (int readersLeft : {0, 1, 2}) {
        SCOPED_TRACE(readersLeft);
        lines.clear();
        {
            CRWCriticalSection lock(kShort);
            for (int i = 0; i < 2; ++i)
                ASSERT_TRUE(lock.EnterReader());
            for (int i = readersLeft; i < 2; ++i)
                lock.LeaveReader();
        }
        if (readersLeft == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, DiagKind::Debug);
            EXPECT_EQ(lines[0].second, "m_nReaders != 0");
        }
    }
}
