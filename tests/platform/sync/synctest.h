// Shared by the sync tests: a private root per test, and child processes for the cases that
// cross a process boundary.
#pragma once

#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

// Points RAVENQUILL_ROOT at a fresh temp folder, so every test has its own object namespace.
class SyncTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

private:
  std::string root_;
};

// The user nobody, for the cases that need another user (and root, to act as it).
constexpr uid_t kNobody = 65534;
bool isRoot();
// Becomes the user nobody (in a forked child only).
bool becomeNobody();

// A one-byte message channel between a test and its child.
class Pipe {
public:
  Pipe();
  ~Pipe();
  void send(char message);
  // The next byte, or 0 when none arrives within the time.
  char receive(int milliseconds = 10000);

private:
  int fds_[2];
};

// Runs body in a forked child that ends with _exit(body()): it never returns into the test
// framework. Only fork while the test has no other threads.
pid_t startChild(const std::function<int()>& body);
// The child's exit code, or 128 + the signal that ended it.
int waitChild(pid_t child);
void killChild(pid_t child);

// How long a call took, in milliseconds.
template <class F> long long elapsedMs(F&& call) {
  auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
