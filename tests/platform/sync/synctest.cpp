/*
 * Implements the fixture and helpers. SetUp makes a fresh folder with mkdtemp and points
 * RAVENQUILL_ROOT at it, and TearDown unsets the variable before removing the folder. Children are
 * forked to run one function, and when reaped their result is mapped so that a death by signal
 * reads as 128 plus the signal.
 */
#include "synctest.h"

#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

void SyncTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rq-sync-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  setenv("RAVENQUILL_ROOT", root_.c_str(), 1);
}

void SyncTest::TearDown() {
  unsetenv("RAVENQUILL_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool isRoot() { return geteuid() == 0; }

// Groups and gid are dropped while still root; once setuid succeeds, the process could no longer
// change them.
bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

Pipe::Pipe() {
  if (pipe(fds_) != 0) std::abort();
}

Pipe::~Pipe() {
  close(fds_[0]);
  close(fds_[1]);
}

void Pipe::send(char message) {
  if (write(fds_[1], &message, 1) != 1) std::abort();
}

char Pipe::receive(int milliseconds) {
  pollfd ready{fds_[0], POLLIN, 0};
  char message = 0;
  if (poll(&ready, 1, milliseconds) == 1 && read(fds_[0], &message, 1) == 1) return message;
  return 0;
}

pid_t startChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  return child;
}

int waitChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // For example, a child ended by SIGKILL (9) yields 137, which killChild expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void killChild(pid_t child) {
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
}
