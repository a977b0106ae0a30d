/*
 * Runs the web-service thread's body: a body a test installs under the lock, or else a diagnostic
 * line saying the web service is unavailable. SoapThread starts that body on a new thread,
 * detaching any earlier one instead of joining it.
 */
#include "server/soapthread.h"

#include "base/diag.h"
#include "base/text.h"

#include <mutex>
#include <system_error>

namespace ravenhost {
namespace {

std::mutex seamLock;
std::function<void(int)> testBody;

} // namespace

void setSoapThreadBodyForTest(std::function<void(int)> body)
{
    std::lock_guard lock(seamLock);
    testBody = std::move(body);
}

void soapThreadMain(int port)
{
    std::function<void(int)> body;
    {
        std::lock_guard lock(seamLock);
        // Copied under the lock and called outside it, so a long test body never holds the lock.
        body = testBody;
    }
    if (body) {
        body(port);
        return;
    }
    outputDebugString(formatString("soapThreadMain - web service thread for port %d: the web service is not "
                                   "available in this build",
                                   port));
}

SoapThread::~SoapThread()
{
    if (thread_.joinable())
        thread_.detach();
}

DWORD SoapThread::start(int port)
{
    port_ = port;
    try {
        std::thread thread(soapThreadMain, port);
        if (thread_.joinable())
            thread_.detach();
        thread_ = std::move(thread);
    } catch (const std::system_error& e) {
        return win32FromErrno(e.code().value());
    }
    return 0;
}

} // namespace ravenhost
