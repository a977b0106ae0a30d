/*
 * Runs a per-thread message loop on top of poll. Posted messages and a quit request go into a
 * locked queue and wake the loop through an eventfd. Timers, watched descriptors and watched
 * objects live in the loop's State and are turned into queued messages whose callbacks clear their
 * `queued` flag. pollSources builds one poll set from the wake descriptor, the unqueued watches
 * and any extra descriptors a caller passes; peekMessage polls without waiting and then hands out
 * queued messages, then WM_QUIT, then the earliest due timer. get and waitForObjects share that
 * poll, so waiting on objects also notices messages, and the free functions act on the loop found
 * through a thread-local pointer.
 */
#include "platform/msgloop/msgloop.h"

#include "platform/sync/eventfd.h"
#include "platform/sync/watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Windows raises shorter timer intervals to this, so a timer cannot keep a loop from its queue.
constexpr auto shortestTimer = std::chrono::milliseconds(10);

// One per thread; a nested loop saves the outer one in State::previous and restores it when
// destroyed.
thread_local MessageLoop* currentLoop = nullptr;

// Held by shared_ptr so a queued message can refer to it weakly and do nothing once
// unwatchDescriptor has dropped it.
struct DescriptorWatch {
    int fd = -1;
    short events = 0;
    std::function<void(short)> callback;
    bool queued = false; // its message waits in the queue: not polled until it ran
};

// A watched event or semaphore; `queued` works as in DescriptorWatch and keeps its descriptor out
// of the poll set until the queued message has run.
struct ObjectEntry {
    HANDLE handle = nullptr;
    std::unique_ptr<ObjectWatch> watch;
    std::function<void()> callback;
    bool queued = false;
};

// `due` is the next firing; removing a timer message moves it one interval past that moment, so a
// late loop gets one WM_TIMER, not a backlog.
struct Timer {
    UINT_PTR id = 0;
    Clock::duration interval{};
    Clock::time_point due;
    std::function<void()> callback;
};

// Milliseconds from now to `at` for poll, rounded up so a wait never ends just before it; -1 for
// no limit.
int pollTimeout(std::optional<Clock::time_point> at)
{
    if (!at)
        return -1;
    // Rounded up: 2.3 ms left gives 3. A time already past gives a negative count, clamped to 0,
    // and a very distant one is clamped to INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

} // namespace

// Only queue, quit and quitCode are touched from other threads, under `lock`; timers and watch
// lists are used on the loop's own thread.
struct MessageLoop::State {
    MessageLoop* previous = nullptr;
    int wakeFd = -1;
    std::mutex lock; // guards queue and quit: other threads post
    std::deque<MSG> queue;
    bool quit = false;
    int quitCode = 0;
    Handler handler;
    std::vector<Timer> timers;
    std::vector<std::shared_ptr<DescriptorWatch>> descriptors;
    std::vector<std::shared_ptr<ObjectEntry>> objects;

    void enqueue(MSG msg)
    {
        {
            std::lock_guard guard(lock);
            queue.push_back(std::move(msg));
        }
        // Signalled after the lock is released, so a thread sleeping in poll wakes and finds the
        // message.
        signalEventFd(wakeFd);
    }

    // The earliest due time of all timers, or none when there are no timers, which pollTimeout
    // turns into an unbounded wait.
    std::optional<Clock::time_point> nextTimer() const
    {
        std::optional<Clock::time_point> next;
        for (const Timer& timer : timers)
            if (!next || timer.due < *next)
                next = timer.due;
        return next;
    }

    // Polls the loop's sources and `extra` for up to `timeout` ms (-1: no limit) and queues a message
    // for every source that became ready. The ready flags of `extra` are left in it.
    void pollSources(int timeout, std::vector<pollfd>& extra);

    // The next message, ignoring timers due after `timersDueBy`.
    BOOL peekMessage(MSG& msg, UINT remove, Clock::time_point timersDueBy);
};

namespace {

// Waits for `extra` and, when there is a loop, for its sources; without a loop only for `extra`.
void pollWith(MessageLoop::State* loop, int timeout, std::vector<pollfd>& extra)
{
    if (loop) {
        loop->pollSources(timeout, extra);
        return;
    }
    // Retried only when a signal interrupted poll; any other result returns and the caller reads
    // revents itself.
    while (poll(extra.data(), extra.size(), timeout) < 0 && errno == EINTR) {
    }
}

} // namespace

void MessageLoop::State::pollSources(int timeout, std::vector<pollfd>& extra)
{
    // Poll set layout: the caller's extra descriptors, then the wake descriptor, then unqueued
    // descriptor watches, then unqueued object watches. With 2 extras the wake descriptor is index
    // 2 and the first watch index 3; `at` walks the same order below.
    std::vector<pollfd> fds = extra;
    fds.push_back({wakeFd, POLLIN, 0});
    std::vector<std::shared_ptr<DescriptorWatch>> polledDescriptors;
    for (const auto& watch : descriptors)
        if (!watch->queued) {
            polledDescriptors.push_back(watch);
            fds.push_back({watch->fd, watch->events, 0});
        }
    std::vector<std::shared_ptr<ObjectEntry>> polledObjects;
    for (const auto& entry : objects)
        if (!entry->queued) {
            polledObjects.push_back(entry);
            fds.push_back({entry->watch->fd(), POLLIN, 0});
        }
    // The queue may have been filled from our own thread (a posted message): never sleep over it.
    {
        std::lock_guard guard(lock);
        if (!queue.empty())
            timeout = 0;
    }
    // Nothing ready or poll failed: no flags are copied back into `extra` and nothing is queued.
    if (poll(fds.data(), fds.size(), timeout) <= 0)
        return; // time-out, or a signal: the caller looks again
    for (size_t i = 0; i < extra.size(); ++i)
        extra[i].revents = fds[i].revents;
    size_t at = extra.size();
    // Drained so the next poll sleeps again; the messages it announced are already in the queue.
    if (fds[at++].revents)
        drainEventFd(wakeFd);
    for (const auto& watch : polledDescriptors) {
        const short revents = fds[at++].revents;
        if (!revents)
            continue;
        // Marked before queuing so the next poll skips this descriptor; otherwise a descriptor
        // that stays ready would queue a message on every poll until its callback ran.
        watch->queued = true;
        MSG msg;
        msg.wParam = static_cast<WPARAM>(watch->fd);
        // The weak reference makes the message a no-op if the watch was removed or replaced before
        // dispatch; `revents` are those seen at poll time.
        msg.callback = [weak = std::weak_ptr(watch), revents] {
            if (const auto alive = weak.lock()) {
                alive->queued = false;
                alive->callback(revents);
            }
        };
        enqueue(std::move(msg));
    }
    for (const auto& entry : polledObjects) {
        if (!fds[at++].revents)
            continue;
        entry->queued = true;
        MSG msg;
        msg.callback = [weak = std::weak_ptr(entry)] {
            if (const auto alive = weak.lock()) {
                alive->queued = false;
                // Another waiter may have taken the signal since; then there is nothing to handle.
                if (alive->watch->take() == WAIT_OBJECT_0)
                    alive->callback();
            }
        };
        enqueue(std::move(msg));
    }
}

BOOL MessageLoop::State::peekMessage(MSG& msg, UINT remove, Clock::time_point timersDueBy)
{
    // A zero-time poll first, so sources that became ready since the last wait are queued before
    // the queue is examined.
    std::vector<pollfd> none;
    pollSources(0, none);
    {
        std::lock_guard guard(lock);
        if (!queue.empty()) {
            // Copied rather than moved, so PM_NOREMOVE leaves the message, callback included,
            // where it is.
            msg = queue.front();
            if (remove & PM_REMOVE)
                queue.pop_front();
            return TRUE;
        }
        // WM_QUIT is reported only once the queue is empty, so messages posted before postQuit are
        // handled first; removing it clears the flag.
        if (quit) {
            msg = MSG{WM_QUIT, static_cast<WPARAM>(quitCode), 0, {}};
            if (remove & PM_REMOVE)
                quit = false;
            return TRUE;
        }
    }
    // The earliest timer due by `timersDueBy`: peek and get pass now, pumpPending its start time.
    Timer* due = nullptr;
    for (Timer& timer : timers)
        if (timer.due <= timersDueBy && (!due || timer.due < due->due))
            due = &timer;
    if (!due)
        return FALSE;
    // The timer's callback travels with the message, so dispatch runs it instead of the handler.
    msg = MSG{WM_TIMER, due->id, 0, due->callback};
    // Rescheduled from now, not from the old due time: a 100 ms timer handled 50 ms late fires
    // once and is next due 100 ms after that.
    if (remove & PM_REMOVE)
        due->due = Clock::now() + due->interval;
    return TRUE;
}

MessageLoop::MessageLoop() : state_(std::make_unique<State>())
{
    // Non-blocking, so reading it when nothing was signalled cannot block.
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "message loop");
    state_->previous = currentLoop;
    currentLoop = this;
}

MessageLoop::~MessageLoop()
{
    // Restores the outer loop only while this one is still current.
    if (currentLoop == this)
        currentLoop = state_->previous;
    state_->objects.clear(); // stops their watcher threads
    close(state_->wakeFd);
}

MessageLoop* MessageLoop::current() noexcept { return currentLoop; }

void MessageLoop::post(UINT message, WPARAM wParam, LPARAM lParam)
{
    state_->enqueue(MSG{message, wParam, lParam, {}});
}

void MessageLoop::postQuit(int exitCode)
{
    {
        std::lock_guard guard(state_->lock);
        // A flag, not a queued message: a second postQuit overwrites the code, and it is reported
        // only after the queue empties.
        state_->quit = true;
        state_->quitCode = exitCode;
    }
    signalEventFd(state_->wakeFd);
}

void MessageLoop::setHandler(Handler handler) { state_->handler = std::move(handler); }

void MessageLoop::setTimer(UINT_PTR id, UINT milliseconds, std::function<void()> callback)
{
    // Removes an earlier timer with this id, so setting it again restarts it instead of adding a
    // second one.
    killTimer(id);
    // Example: 3 ms or 0 ms becomes 10 ms, so a tiny interval cannot keep the loop busy with
    // timers.
    const Clock::duration interval = std::max<Clock::duration>(std::chrono::milliseconds(milliseconds), shortestTimer);
    state_->timers.push_back(Timer{id, interval, Clock::now() + interval, std::move(callback)});
}

bool MessageLoop::killTimer(UINT_PTR id)
{
    // True when a timer with this id existed.
    return std::erase_if(state_->timers, [id](const Timer& timer) { return timer.id == id; }) > 0;
}

void MessageLoop::watchDescriptor(int fd, short events, std::function<void(short)> callback)
{
    // Replaces any earlier watch of the same descriptor: one watch per descriptor.
    unwatchDescriptor(fd);
    auto watch = std::make_shared<DescriptorWatch>();
    watch->fd = fd;
    watch->events = events;
    watch->callback = std::move(callback);
    state_->descriptors.push_back(std::move(watch));
}

void MessageLoop::unwatchDescriptor(int fd)
{
    std::erase_if(state_->descriptors, [fd](const auto& watch) { return watch->fd == fd; });
}

BOOL MessageLoop::watchObject(HANDLE object, std::function<void()> callback)
{
    auto entry = std::make_shared<ObjectEntry>();
    // The watch is made before the old entry is removed, so a failed create leaves an existing
    // watch of this object in place.
    entry->watch = ObjectWatch::create(object);
    if (!entry->watch)
        return FALSE;
    unwatchObject(object);
    entry->handle = object;
    entry->callback = std::move(callback);
    state_->objects.push_back(std::move(entry));
    return TRUE;
}

void MessageLoop::unwatchObject(HANDLE object)
{
    std::erase_if(state_->objects, [object](const auto& entry) { return entry->handle == object; });
}

BOOL MessageLoop::peek(MSG& msg, UINT remove) { return state_->peekMessage(msg, remove, Clock::now()); }

BOOL MessageLoop::get(MSG& msg)
{
    for (;;) {
        // A queued message or due timer returns at once; WM_QUIT gives FALSE and ends the caller's
        // loop.
        if (peek(msg, PM_REMOVE))
            return msg.message != WM_QUIT;
        std::vector<pollfd> none;
        // Sleeps until a source is ready or the next timer is due, then peeks again; a poll that
        // ends early simply loops.
        state_->pollSources(pollTimeout(state_->nextTimer()), none);
    }
}

void MessageLoop::dispatch(const MSG& msg)
{
    // A message's own callback takes precedence; the handler only sees messages without one.
    if (msg.callback)
        msg.callback();
    else if (state_->handler)
        state_->handler(msg);
}

int MessageLoop::run()
{
    MSG msg;
    while (get(msg))
        dispatch(msg);
    // After get returned FALSE, msg is the WM_QUIT, whose wParam carries the exit code.
    return static_cast<int>(msg.wParam);
}

void MessageLoop::pumpPending()
{
    // Timers count only when due at the start, so a timer cannot keep the pump going for ever.
    const Clock::time_point start = Clock::now();
    MSG msg;
    // Example: a 10 ms timer due at the start fires once; its new due time lies after `start`, so
    // it is not picked again in this pump.
    while (state_->peekMessage(msg, PM_REMOVE, start)) {
        if (msg.message == WM_QUIT) {
            // Posted again because removing it cleared the flag; this way the loop running around
            // the pump still ends.
            postQuit(static_cast<int>(msg.wParam));
            return;
        }
        dispatch(msg);
    }
}

namespace {

DWORD waitForObjects(MessageLoop* loop, MessageLoop::State* state, DWORD count, const HANDLE* handles,
                     DWORD milliseconds)
{
    // More than 63 handles, or a nonzero count with no array, fail with InvalidParameter.
    if (count > 63 || (count > 0 && !handles)) {
        setLastError(winerr::InvalidParameter);
        return WAIT_FAILED;
    }
    // Objects come before messages, as on Windows.
    for (DWORD i = 0; i < count; ++i) {
        PlatformObject* object = lookupHandle(handles[i]);
        if (!object)
            return WAIT_FAILED;
        // A zero-time wait on each handle in order; the first that is not a time-out decides,
        // offset by its index, so the second handle gives WAIT_OBJECT_0 + 1.
        const DWORD result = object->wait(0);
        if (result != WAIT_TIMEOUT)
            return result == WAIT_FAILED ? WAIT_FAILED : result + i;
    }
    MSG msg;
    // A message already waiting is reported before any sleep, so it cannot sit unnoticed.
    if (loop && loop->peek(msg, PM_NOREMOVE))
        return WAIT_OBJECT_0 + count;
    std::vector<std::unique_ptr<ObjectWatch>> watches;
    for (DWORD i = 0; i < count; ++i) {
        watches.push_back(ObjectWatch::create(handles[i]));
        if (!watches.back())
            return WAIT_FAILED;
    }
    const std::optional<Clock::time_point> deadline = milliseconds == INFINITE
        ? std::nullopt
        : std::optional(Clock::now() + std::chrono::milliseconds(milliseconds));
    for (;;) {
        // Wakes for the caller's deadline or the loop's next timer, whichever is earlier, so a due
        // timer is seen by the peek below.
        std::optional<Clock::time_point> until = deadline;
        if (state) {
            const auto timer = state->nextTimer();
            if (timer && (!until || *timer < *until))
                until = timer;
        }
        std::vector<pollfd> fds;
        for (const auto& watch : watches)
            fds.push_back({watch->fd(), POLLIN, 0});
        // With a loop this also polls its sources and queues their messages; without one it waits
        // on the object watches alone.
        pollWith(state, pollTimeout(until), fds);
        for (DWORD i = 0; i < count; ++i)
            if (fds[i].revents && watches[i]->take() == WAIT_OBJECT_0)
                return WAIT_OBJECT_0 + i;
        if (loop && loop->peek(msg, PM_NOREMOVE))
            return WAIT_OBJECT_0 + count;
        // Checked after each wake-up; a wake for a timer before the deadline goes round again.
        if (deadline && Clock::now() >= *deadline)
            return WAIT_TIMEOUT;
    }
}

} // namespace

DWORD MessageLoop::waitForObjectsOrInput(DWORD count, const HANDLE* handles, DWORD milliseconds)
{
    return waitForObjects(this, state_.get(), count, handles, milliseconds);
}

void PostQuitMessage(int exitCode)
{
    if (MessageLoop* loop = MessageLoop::current())
        loop->postQuit(exitCode);
}

BOOL PeekMessageW(MSG* msg, UINT remove)
{
    MessageLoop* loop = MessageLoop::current();
    // No loop or a null msg gives FALSE, as when no message is waiting.
    return loop && msg ? loop->peek(*msg, remove) : FALSE;
}

BOOL GetMessageW(MSG* msg)
{
    MessageLoop* loop = MessageLoop::current();
    if (!loop || !msg) {
        setLastError(winerr::InvalidParameter);
        return -1; // as Windows reports a failed GetMessage
    }
    return loop->get(*msg);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

void DispatchMessageW(const MSG* msg)
{
    if (MessageLoop* loop = MessageLoop::current(); loop && msg)
        loop->dispatch(*msg);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD, DWORD)
{
    MessageLoop* loop = MessageLoop::current();
    if (loop)
        return loop->waitForObjectsOrInput(count, handles, milliseconds);
    // Without a loop there is no queue to watch, so only the objects can end the wait.
    return waitForObjects(nullptr, nullptr, count, handles, milliseconds);
}
