// Worker threads that grow on demand: a task never waits for another to finish, so a call that
// blocks (on the print semaphore, say) never holds up the others. Idle threads wait for the next
// task; the pool never shrinks below what the busiest moment needed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class WorkerPool {
public:
    WorkerPool();
    // Threads still running a task are detached: they finish it and end (the state they use is
    // shared with them).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

    struct State;

private:
    std::shared_ptr<State> state_;
};
