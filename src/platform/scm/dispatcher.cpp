#include "base/diag.h"
#include "base/text.h"
#include "platform/scm/scm.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// The stop control: the signal handler only writes a byte into this pipe, and the dispatcher's
// watcher thread does the rest, where anything may be called.
std::atomic<int> stopPipeWriter{-1};

void onStopSignal(int)
{
    const int saved = errno;
    const int fd = stopPipeWriter.load();
    if (fd >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

class NotifyControl : public ServiceControl {
public:
    void reportRunning() override
    {
        if (sd_notify(0, "READY=1") <= 0)
            outputDebugString("service: the manager was not told READY=1");
    }
};

struct SignalGuard {
    struct sigaction oldTerm {}, oldInt {};
    SignalGuard()
    {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, &oldTerm);
        sigaction(SIGINT, &action, &oldInt);
    }
    ~SignalGuard()
    {
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGINT, &oldInt, nullptr);
    }
};

} // namespace

bool startedAsService(std::u16string_view name)
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    const char* marker = std::getenv(kServiceMarkerVariable);
    return socket && *socket && marker && equalsNoCase(std::string_view(marker), toNarrow(name));
}

LONG runServiceDispatcher(std::u16string_view name, const std::function<LONG(ServiceControl&)>& serviceMain,
                          const std::function<void()>& onStop)
{
    if (!startedAsService(name))
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return LONG(win32FromErrno(errno));
    stopPipeWriter = fds[1];
    std::thread watcher([reader = fds[0], &onStop] {
        char byte = 0;
        ssize_t n;
        while ((n = read(reader, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) {
            sd_notify(0, "STOPPING=1");
            if (byte == 's' && onStop)
                onStop();
        }
    });
    LONG result;
    {
        SignalGuard signals;
        NotifyControl control;
        result = serviceMain(control);
        stopPipeWriter = -1;
    }
    // Ends the watcher when no stop came (the service ended by itself): it is told STOPPING=1 too,
    // as systemd expects of a service on its way out.
    const char byte = 'e';
    [[maybe_unused]] const ssize_t n = write(fds[1], &byte, 1);
    watcher.join();
    close(fds[0]);
    close(fds[1]);
    return result;
}
