// The message loop of a thread: what a Windows thread's message queue gives a program that has no
// windows to show. Posted messages (command ids, WM_QUIT), timers, descriptors and our events
// (sync.h) all arrive through one queue and are handled by DispatchMessageW on the loop's thread;
// MsgWaitForMultipleObjectsEx waits for objects and for that queue together.
#pragma once

#include "platform/sync/handle.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <functional>
#include <memory>

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using UINT_PTR = uintptr_t;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr DWORD QS_ALLINPUT = 0x04FF;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

struct MSG {
    UINT message = WM_NULL;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // What DispatchMessageW runs instead of the loop's handler: a timer's callback, or the callback
    // of a descriptor or an object that became ready. Empty for posted messages.
    std::function<void()> callback;
};

class MessageLoop {
public:
    // The window procedure of the loop: receives every dispatched message that has no callback.
    using Handler = std::function<void(const MSG&)>;

    // Becomes the loop of the calling thread until it is destroyed (a loop made inside another, on
    // the same thread, stands in for it meanwhile). Throws std::system_error when the loop's own
    // descriptor cannot be made.
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // The calling thread's loop, or null.
    static MessageLoop* current() noexcept;

    // From any thread; messages arrive in the order they were posted.
    void post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The loop ends with `exitCode` once the messages posted before it are handled. From any thread.
    void postQuit(int exitCode);

    // The rest is for the loop's own thread.
    void setHandler(Handler handler);

    // A WM_TIMER (wParam = id) every `milliseconds` while the queue holds no posted message; at most
    // one waits at a time, however late the loop is. A callback, when given, runs in its place.
    // Setting an id again restarts it.
    void setTimer(UINT_PTR id, UINT milliseconds, std::function<void()> callback = {});
    bool killTimer(UINT_PTR id);

    // When `fd` is ready for `events` (poll flags), a message runs `callback(revents)`; the
    // descriptor is watched again after the callback ran. One watch per descriptor.
    void watchDescriptor(int fd, short events, std::function<void(short)> callback);
    void unwatchDescriptor(int fd);
    // When the event or semaphore is signalled, a message takes the signal (as a wait would) and runs
    // `callback`. FALSE with the last error set for an object that cannot be watched.
    BOOL watchObject(HANDLE object, std::function<void()> callback);
    void unwatchObject(HANDLE object);

    // PeekMessageW: the next message without waiting (posted ones first, then WM_QUIT, then a timer
    // that is due). FALSE when there is none.
    BOOL peek(MSG& msg, UINT remove);
    // GetMessageW: waits for the next message; FALSE when it is WM_QUIT.
    BOOL get(MSG& msg);
    void dispatch(const MSG& msg);
    // Gets and dispatches until WM_QUIT and returns its wParam.
    int run();
    // Dispatches every message waiting now and returns without waiting for more. A WM_QUIT stays
    // posted, so the loop that runs around this one still ends.
    void pumpPending();
    // MsgWaitForMultipleObjectsEx with QS_ALLINPUT: WAIT_OBJECT_0 + i when object i was signalled
    // (and taken), WAIT_OBJECT_0 + count when a message waits (also one that waited before the
    // call: a message can never sit unnoticed), WAIT_TIMEOUT, or WAIT_FAILED with the last error.
    DWORD waitForObjectsOrInput(DWORD count, const HANDLE* handles, DWORD milliseconds);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The Windows shapes, on the calling thread's loop. On a thread without one there are no messages:
// PeekMessageW finds none, GetMessageW and DispatchMessageW fail or do nothing, and
// MsgWaitForMultipleObjectsEx waits for the objects alone.
void PostQuitMessage(int exitCode);
BOOL PeekMessageW(MSG* msg, UINT remove);
BOOL GetMessageW(MSG* msg);
BOOL TranslateMessage(const MSG* msg); // no keyboard here: nothing to translate
void DispatchMessageW(const MSG* msg);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags);
