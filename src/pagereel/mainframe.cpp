#include "pagereel/mainframe.h"

namespace {

constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SYSTIMER = 0x0118;

// Messages that come in streams and so do not count as new work for the idle handlers.
bool isIdleMessage(UINT message)
{
    return message == WM_MOUSEMOVE || message == WM_NCMOUSEMOVE || message == WM_PAINT || message == WM_SYSTIMER;
}

} // namespace

bool CMessageLoop::onIdle(int)
{
    bool more = false;
    for (CIdleHandler* handler : idleHandlers_)
        more = handler->onIdle() || more;
    return more;
}

bool CMessageLoop::preTranslateMessage(const MSG& msg)
{
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it)
        if ((*it)->preTranslateMessage(msg))
            return true;
    return false;
}

int CMessageLoop::run()
{
    bool doIdle = true;
    int idleCount = 0;
    MSG msg;
    for (;;) {
        while (doIdle && !queue_.peek(msg, PM_NOREMOVE)) {
            if (!onIdle(idleCount++))
                doIdle = false;
        }
        const BOOL got = queue_.get(msg);
        if (!got)
            return int(msg.wParam);
        if (!preTranslateMessage(msg))
            queue_.dispatch(msg);
        if (!isIdleMessage(msg.message)) {
            doIdle = true;
            idleCount = 0;
        }
    }
}

CMainFrame::~CMainFrame()
{
    if (created_)
        loop_.queue().setHandler({});
}

bool CMainFrame::create()
{
    // WM_CREATE: the frame joins the loop; it has no bars and no client window.
    loop_.queue().setHandler([this](const MSG& msg) { processWindowMessage(msg); });
    loop_.addMessageFilter(this);
    loop_.addIdleHandler(this);
    created_ = true;
    return true;
}

void CMainFrame::destroyWindow()
{
    if (!isWindow())
        return;
    destroyed_ = true;
    // WM_DESTROY of a top-level frame.
    PostQuitMessage(1);
}

void CMainFrame::postCommand(UINT id)
{
    loop_.queue().post(WM_COMMAND, id);
}

bool CMainFrame::processWindowMessage(const MSG& msg)
{
    if (!isWindow())
        return false;
    switch (msg.message) {
    case WM_COMMAND:
        switch (UINT(msg.wParam & 0xFFFF)) {
        case ID_PRINT_NOW:
            if (printNow_)
                printNow_();
            // The handler pumps messages while it waits and may take the quit message of the frame it
            // destroyed out of the queue: the loop must still end.
            if (destroyed_)
                PostQuitMessage(1);
            return true;
        case ID_APP_EXIT:
            loop_.queue().post(WM_CLOSE);
            return true;
        case ID_FILE_NEW:
        case ID_APP_ABOUT:
            return true;
        default:
            return false;
        }
    case WM_CLOSE:
        destroyWindow();
        return true;
    case WM_DESTROY:
        destroyWindow();
        return true;
    default:
        return false;
    }
}

int runMessageLoop(const std::function<bool(CMainFrame&)>& createView)
{
    CMessageLoop loop;
    CMainFrame frame(loop);
    if (!frame.create() || (createView && !createView(frame)))
        return 0;
    // The frame is never shown: there is nothing to show it on.
    return loop.run();
}
