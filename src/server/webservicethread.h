// The web service's thread. Its body (soapThreadMain) serves SOAP on the port, with a converter
// object of ravenhost's own converter class.
#pragma once

#include "platform/wintypes.h"

#include <functional>
#include <thread>

namespace ravenhost {

class SoapThread {
public:
    SoapThread() = default;
    // Lets the thread go on (it ends with the process), as closing a thread handle does.
    virtual ~SoapThread();
    SoapThread(const SoapThread&) = delete;
    SoapThread& operator=(const SoapThread&) = delete;

    // Starts soapThreadMain with `port`. The thread gets the port by value, never this object, so the
    // object may go (a stack frame that returns) while the thread still starts. 0, or the Windows
    // code of the failure to create the thread.
    DWORD start(int port);
    bool started() const noexcept { return thread_.joinable(); }

private:
    std::thread thread_;
};

// The thread's body.
void soapThreadMain(int port);

// Test seam: replaces the body soapThreadMain runs (an empty function restores it).
void setSoapThreadBodyForTest(std::function<void(int)> body);

} // namespace ravenhost
