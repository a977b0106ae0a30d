#include "platform/com/workerpool.h"

#include <system_error>
#include <thread>

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    unsigned idle = 0;
    bool stopping = false;
};

namespace {

void workerMain(std::shared_ptr<WorkerPool::State> state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        while (state->tasks.empty() && !state->stopping) {
            ++state->idle;
            state->wake.wait(lock);
            --state->idle;
        }
        if (state->tasks.empty())
            return;
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // whatever the task holds goes before the next wait
        lock.lock();
    }
}

} // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool()
{
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
    state_->wake.notify_all();
}

void WorkerPool::submit(std::function<void()> task)
{
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // A new thread whenever the queue outgrows the idle threads.
    if (state_->tasks.size() > state_->idle) {
        try {
            std::thread(workerMain, state_).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the task waits for the next free worker.
        }
    }
    state_->wake.notify_one();
}
