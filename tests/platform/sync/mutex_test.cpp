/*
 * Tests mutex ownership. The owning thread may take a mutex repeatedly and must release it as many
 * times, while other threads can neither take nor release it. Initial ownership goes only to the
 * thread that actually creates the mutex. When the owning thread or process ends, the next waiter
 * gets WAIT_ABANDONED, owns the mutex, and it works as before. waitOnOtherThread probes from a
 * fresh thread and leaves ownership as it found it.
 */
#include "synctest.h"

#include <thread>

namespace {
using Mutex = SyncTest;

// Joins before returning, so the result is written before it is read. A successful or abandoned
// wait is released at once; otherwise the probe thread would end as owner and abandon the mutex.
DWORD waitOnOtherThread(HANDLE handle, DWORD ms) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    result = WaitForSingleObject(handle, ms);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(handle);
  }).join();
  return result;
}

TEST_F(Mutex, OwnedRecursivelyByOneThread) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Local\\jobMutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  // The same thread takes it again, so ownership is now counted twice.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(waitOnOtherThread(mutex, 30), WAIT_TIMEOUT);

  BOOL releasedByOther = TRUE;
  uint32_t otherError = 0;
  // The last error is read in the releasing thread right after its own failed call.
  std::thread([&] {
    releasedByOther = ReleaseMutex(mutex);
    otherError = getLastError();
  }).join();
  EXPECT_FALSE(releasedByOther);
  EXPECT_EQ(otherError, static_cast<uint32_t>(ERROR_NOT_OWNER));

  EXPECT_TRUE(ReleaseMutex(mutex));
  // One release brings the count from 2 to 1, so the mutex stays owned.
  EXPECT_EQ(waitOnOtherThread(mutex, 0), WAIT_TIMEOUT) << "still held once";
  EXPECT_TRUE(ReleaseMutex(mutex));
  // A third release, beyond the two takes, fails as if from a non-owner.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_NOT_OWNER));
  EXPECT_EQ(waitOnOtherThread(mutex, 0), WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST_F(Mutex, InitialOwnerOnlyForTheCreator) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\jobMutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(waitOnOtherThread(mutex, 0), WAIT_TIMEOUT);
  HANDLE again = nullptr;
  BOOL otherOwns = TRUE;
  std::thread([&] {
    // This create finds the existing mutex, so its TRUE initial-owner request grants nothing, and
    // the release below fails.
    again = CreateMutexW(nullptr, TRUE, u"Local\\jobMutex");
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    otherOwns = ReleaseMutex(again);
  }).join();
  EXPECT_FALSE(otherOwns);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(again);
  CloseHandle(mutex);
}

TEST_F(Mutex, AbandonedWhenTheOwnerThreadEnds) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  // The thread ends while still owning the mutex, which abandons it.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  // The abandoned wait owns it, and the mutex works as before.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST_F(Mutex, AbandonedWhenTheOwnerProcessIsKilled) {
  Pipe owned;
  pid_t child = startChild([&] {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\jobMutex");
    owned.send(mutex ? 'y' : 'n');
    pause();
    return 0;
  });
  ASSERT_EQ(owned.receive(), 'y');
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Local\\jobMutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 30), WAIT_TIMEOUT);
  killChild(child);
  // Killing the owner abandons the mutex. The pending wait returns WAIT_ABANDONED and takes
  // ownership, which the release then gives back.
  EXPECT_EQ(WaitForSingleObject(mutex, 2000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}
} // namespace
