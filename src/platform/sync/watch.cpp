#include "platform/sync/watch.h"

#include "platform/sync/eventfd.h"
#include "platform/sync/waits.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

struct ObjectWatch::State {
  std::unique_ptr<PlatformObject> object;
  uint32_t* word = nullptr;
  int eventFd = -1;
  std::mutex lock;
  std::condition_variable rearmed;
  bool armed = true;    // the watcher looks for a signal; false once it has reported one
  bool stopping = false;
  std::atomic<bool> stopped{false};
  std::thread watcher;

  void watch() {
    std::unique_lock guard(lock);
    while (!stopping) {
      if (!armed) {
        rearmed.wait(guard);
        continue;
      }
      guard.unlock();
      // Every change of the object changes its word and wakes its waiters, so a futex wait on the
      // value just read cannot sleep through a signal.
      const uint32_t value = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
      if (object->satisfiedBy(value)) {
        guard.lock();
        armed = false;
        signalEventFd(eventFd);
        continue;
      }
      futexWait(word, value, Deadline(INFINITE));
      guard.lock();
    }
    stopped.store(true, std::memory_order_release);
  }
};

std::unique_ptr<ObjectWatch> ObjectWatch::create(HANDLE object) {
  PlatformObject* found = lookupHandle(object);
  if (!found) return nullptr;
  auto state = std::make_unique<State>();
  state->object = found->duplicate();
  if (!state->object) {
    setLastError(winerr::NotSupported);
    return nullptr;
  }
  state->word = state->object->stateWord();
  state->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->eventFd < 0) {
    setLastError(win32FromErrno(errno));
    return nullptr;
  }
  try {
    state->watcher = std::thread([raw = state.get()] { raw->watch(); });
  } catch (const std::system_error& error) {
    close(state->eventFd);
    setLastError(win32FromErrno(error.code().value()));
    return nullptr;
  }
  return std::unique_ptr<ObjectWatch>(new ObjectWatch(std::move(state)));
}

ObjectWatch::ObjectWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

ObjectWatch::~ObjectWatch() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->rearmed.notify_all();
  // The watcher may be about to sleep on the word when the first wake comes; waking it again until
  // it has seen the stop closes that gap. The wakes are harmless to other waiters, which re-check.
  while (!state_->stopped.load(std::memory_order_acquire)) {
    futexWakeAll(state_->word);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state_->watcher.join();
  close(state_->eventFd);
}

int ObjectWatch::fd() const noexcept { return state_->eventFd; }

DWORD ObjectWatch::take() {
  drainEventFd(state_->eventFd);
  const DWORD result = state_->object->wait(0);
  {
    std::lock_guard guard(state_->lock);
    state_->armed = true;
  }
  state_->rearmed.notify_all();
  return result;
}
