// The frame of the HTML route and its message loop. There is no window system: the frame is the
// loop's window procedure, "creating" it makes it the loop's handler and "destroying" it ends the loop
// with 1. The browser's events, the watchdog timer and the command that starts printing all arrive
// through this one loop.
#pragma once

#include "platform/msgloop/msgloop.h"

#include <functional>
#include <vector>

// Command identifiers the frame handles.
constexpr UINT ID_PRINT_NOW = 4444;
constexpr UINT ID_FILE_NEW = 0xE100;
constexpr UINT ID_APP_ABOUT = 0xE140;
constexpr UINT ID_APP_EXIT = 0xE141;

// What a loop offers every message before it is dispatched, and asks when it has nothing to do.
class CMessageFilter {
public:
    virtual ~CMessageFilter() = default;
    // True when the message was taken and must not be dispatched.
    virtual bool preTranslateMessage(const MSG& msg) = 0;
};
class CIdleHandler {
public:
    virtual ~CIdleHandler() = default;
    // True while there is more idle work to do.
    virtual bool onIdle() = 0;
};

// The thread's loop with its message filters and idle handlers.
class CMessageLoop {
public:
    CMessageLoop() = default;
    MessageLoop& queue() { return queue_; }
    void addMessageFilter(CMessageFilter* filter) { filters_.push_back(filter); }
    void addIdleHandler(CIdleHandler* handler) { idleHandlers_.push_back(handler); }
    // Until WM_QUIT; returns its wParam.
    int run();

private:
    bool onIdle(int count);
    bool preTranslateMessage(const MSG& msg);

    MessageLoop queue_;
    std::vector<CMessageFilter*> filters_;
    std::vector<CIdleHandler*> idleHandlers_;
};

class CMainFrame : public CMessageFilter, public CIdleHandler {
public:
    explicit CMainFrame(CMessageLoop& loop) : loop_(loop) {}
    ~CMainFrame() override;

    // Becomes the loop's window procedure and registers as its filter and idle handler.
    bool create();
    // Ends the frame: the loop ends with 1 (once, however often it is called).
    void destroyWindow();
    bool isWindow() const { return created_ && !destroyed_; }
    // Posts a command to the frame, as a menu or an accelerator would.
    void postCommand(UINT id);
    // What the print-now command runs (the HTML route's print and wait).
    void setPrintNow(std::function<void()> printNow) { printNow_ = std::move(printNow); }

    // The frame's message map: the commands above, WM_CLOSE, WM_DESTROY. True when handled.
    bool processWindowMessage(const MSG& msg);
    bool preTranslateMessage(const MSG&) override { return false; } // no accelerators are loaded
    bool onIdle() override { return false; }

private:
    CMessageLoop& loop_;
    std::function<void()> printNow_;
    bool created_ = false;
    bool destroyed_ = false;
};

// Makes the frame, lets `createView` put the view into it and runs the loop. The loop's exit value (1
// once the frame was destroyed), or 0 when the frame or the view could not be made.
int runMessageLoop(const std::function<bool(CMainFrame&)>& createView);
