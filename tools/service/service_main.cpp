// rqservice: a stand-in for the service control manager where systemd is not there (tests,
// containers), in the manner of sc.exe:
//
//   rqservice create NAME BINPATH [DISPLAYNAME]   a record, demand start, own process
//   rqservice start  NAME [--timeout-ms N]        runs the record's command line, waits for READY=1
//   rqservice stop   NAME [--timeout-ms N]        SIGTERM, waits for the process to end
//   rqservice query  NAME
//   rqservice delete NAME
//
// The service gets a notify socket of its own (NOTIFY_SOCKET, an abstract socket) and the marker
// RAVENQUILL_SERVICE=NAME, so it knows it was started as that service. start leaves a supervisor
// behind that is the service's parent: it receives what the service's main process reports
// (READY=1, STOPPING=1; other senders are ignored, and the log says so), records its state and exit
// code in <root>/services/<name>.state, and ends with the service.
// The service's output goes to <root>/services/<name>.log. Exit status 0 on success, 1 on failure.
#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "platform/process/cmdline.h"
#include "platform/process/pidfd.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const char* action, uint32_t code)
{
    std::printf("[SC] %s FAILED %u:\n\n%s\n", action, code, systemMessage(code).c_str());
    return 1;
}

std::string stateFolder() { return ravenquillRoot() + "/services"; }
std::string statePath(const std::string& name) { return stateFolder() + "/" + serviceFileStem(toWide(name)) + ".state"; }
std::string logPath(const std::string& name) { return stateFolder() + "/" + serviceFileStem(toWide(name)) + ".log"; }

// What the supervisor knows of its service.
struct ServiceState {
    std::string state = "STOPPED"; // START_PENDING, RUNNING, STOP_PENDING, STOPPED
    long supervisor = 0;
    long pid = 0;
    bool ready = false;
    bool stopping = false;
    int exitCode = 0;
    std::string notifySocket; // the abstract name of the notify socket ("@...")
};

void writeState(const std::string& name, const ServiceState& s)
{
    const std::string text = "state=" + s.state + "\nsupervisor=" + std::to_string(s.supervisor) +
                             "\npid=" + std::to_string(s.pid) + "\nready=" + (s.ready ? "1" : "0") +
                             "\nstopping=" + (s.stopping ? "1" : "0") + "\nexit=" + std::to_string(s.exitCode) +
                             "\nsocket=" + s.notifySocket + "\n";
    writeFileAtomically(statePath(name), text.data(), text.size());
}

bool readState(const std::string& name, ServiceState& s)
{
    std::ifstream in(statePath(name));
    if (!in)
        return false;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    s.state = values["state"];
    s.supervisor = std::atol(values["supervisor"].c_str());
    s.pid = std::atol(values["pid"].c_str());
    s.ready = values["ready"] == "1";
    s.stopping = values["stopping"] == "1";
    s.exitCode = std::atoi(values["exit"].c_str());
    s.notifySocket = values["socket"];
    return true;
}

bool alive(long pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// The state file, corrected when its supervisor is gone (killed with the service, say).
ServiceState currentState(const std::string& name)
{
    ServiceState s;
    if (readState(name, s) && s.state != "STOPPED" && !alive(s.supervisor))
        s.state = "STOPPED";
    return s;
}

void printState(const std::string& name, const ServiceState& s)
{
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        STATE              : %s\n", s.state.c_str());
    std::printf("        PID                : %ld\n", s.state == "STOPPED" ? 0L : s.pid);
    std::printf("        READY=1 RECEIVED   : %s\n", s.ready ? "yes" : "no");
    std::printf("        STOPPING=1 RECEIVED: %s\n", s.stopping ? "yes" : "no");
    std::printf("        EXIT_CODE          : %d\n", s.exitCode);
}

// The sender of a notification as the kernel tells it (the socket has SO_PASSCRED), 0 when it did
// not. Descriptors a sender passed along are closed: nothing here keeps any.
pid_t notificationSender(msghdr& message)
{
    pid_t sender = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            sender = credentials.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                close(fd);
            }
        }
    }
    return sender;
}

// Says that a notification was ignored; a flood of them says so a few times only.
void reportForeignSender(pid_t sender, pid_t mainPid)
{
    static int reported = 0;
    constexpr int kMostReported = 10;
    if (reported < kMostReported)
        std::fprintf(stderr, "rqservice: ignored a notification from pid %ld, not the service's main process %ld\n",
                     long(sender), long(mainPid));
    else if (reported == kMostReported)
        std::fputs("rqservice: further notifications from other processes are ignored without a word\n", stderr);
    ++reported;
}

// Takes the messages waiting on the notify socket into the state; true when READY=1 came now. Only
// the service's main process is heard, as systemd hears it under the unit's NotifyAccess=main: any
// local process can find the socket's name and send to it, and a READY=1 or STOPPING=1 of theirs
// would make a start return before the service serves, or a stop look orderly that was not.
bool receiveNotifications(int socketFd, pid_t mainPid, ServiceState& s, bool wait)
{
    bool becameReady = false;
    char buffer[4096];
    // Room for the credentials only: descriptors sent along do not fit and are dropped by the kernel.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    // More than a full queue (net.unix.max_dgram_qlen), so nothing queued is left behind, yet a
    // sender that never stops cannot keep the supervisor from seeing its service end.
    constexpr int kMostPerCall = 1024;
    for (int taken = 0; taken < kMostPerCall; ++taken) {
        iovec data{buffer, sizeof buffer - 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        wait = false;
        if (const pid_t sender = notificationSender(message); sender != mainPid) {
            reportForeignSender(sender, mainPid);
            continue;
        }
        std::istringstream lines(std::string(buffer, size_t(n)));
        for (std::string line; std::getline(lines, line);) {
            if (line == "READY=1" && !s.ready) {
                s.ready = becameReady = true;
                s.state = "RUNNING";
            } else if (line == "STOPPING=1") {
                s.stopping = true;
                s.state = "STOP_PENDING";
            }
        }
    }
    return becameReady;
}

void sendReport(int& reportFd, const std::string& text)
{
    if (reportFd < 0)
        return;
    [[maybe_unused]] const ssize_t n = write(reportFd, text.data(), text.size());
    close(reportFd);
    reportFd = -1;
}

// The supervisor: the service's parent for its whole life.
[[noreturn]] void supervise(const std::string& name, const std::vector<std::string>& argv, int reportFd)
{
    setsid();
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = open(logPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    dup2(devNull, 0);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }

    const int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Every datagram then carries its sender's pid, as the kernel saw it.
    const int passCredentials = 1;
    setsockopt(socketFd, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials);
    // An abstract name the kernel picks (autobind): one nobody can take before us, so no other
    // user can keep the service from starting by binding its name first.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), socklen_t(sizeof address.sun_family)) != 0
        || getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || length <= socklen_t(offsetof(sockaddr_un, sun_path) + 1) || address.sun_path[0] != '\0') {
        sendReport(reportFd, "X" + std::to_string(win32FromErrno(errno)));
        _exit(1);
    }
    const std::string socketName =
        "@" + std::string(address.sun_path + 1, size_t(length) - offsetof(sockaddr_un, sun_path) - 1);

    ServiceState s;
    s.supervisor = getpid();
    s.state = "START_PENDING";
    const pid_t child = fork();
    if (child == 0) {
        setenv("NOTIFY_SOCKET", socketName.c_str(), 1);
        setenv(kServiceMarkerVariable, name.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "rqservice: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    s.pid = child;
    s.notifySocket = socketName;
    writeState(name, s);
    const int pidfd = openPidfd(child);
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            const bool ready = receiveNotifications(socketFd, child, s, true);
            writeState(name, s);
            if (ready)
                sendReport(reportFd, "R");
        }
        if (fds[1].revents & POLLIN)
            break;
    }
    // What the service said just before it ended is already queued. It is read before the service
    // is reaped, while no other process can have its pid.
    receiveNotifications(socketFd, child, s, false);
    int status = 0;
    waitpid(child, &status, 0);
    s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    s.state = "STOPPED";
    writeState(name, s);
    sendReport(reportFd, "X" + std::to_string(s.exitCode));
    _exit(0);
}

// Waits for a process that is not our child to end.
bool waitForEnd(long pid, int timeoutMs)
{
    const int pidfd = openPidfd(pid_t(pid));
    if (pidfd < 0)
        return true;
    pollfd fd{pidfd, POLLIN, 0};
    int rc;
    while ((rc = poll(&fd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return rc > 0;
}

int start(const std::string& name, int timeoutMs)
{
    ServiceRecord record;
    if (const LONG rc = readServiceRecord(toWide(name), record); rc != ERROR_SUCCESS)
        return fail("StartService", uint32_t(rc));
    if (currentState(name).state != "STOPPED")
        return fail("StartService", ERROR_SERVICE_ALREADY_RUNNING);
    std::vector<std::string> argv;
    for (const auto& a : commandLineToArgv(record.imagePath))
        argv.push_back(toNarrow(a));
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return fail("StartService", ERROR_BAD_PATHNAME);
    if (!ensureRavenquillFolder(stateFolder()))
        return fail("StartService", getLastError());

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail("StartService", win32FromErrno(errno));
    std::fflush(stdout);
    const pid_t supervisor = fork();
    if (supervisor < 0)
        return fail("StartService", win32FromErrno(errno));
    if (supervisor == 0) {
        close(report[0]);
        supervise(name, argv, report[1]);
    }
    close(report[1]);
    pollfd fd{report[0], POLLIN, 0};
    int rc;
    while ((rc = poll(&fd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    char answer[32] = {};
    const ssize_t n = rc > 0 ? read(report[0], answer, sizeof answer - 1) : 0;
    close(report[0]);
    if (n > 0 && answer[0] == 'R') {
        printState(name, currentState(name));
        return 0;
    }
    if (n > 0 && answer[0] == 'X') {
        std::printf("[SC] StartService: the service ended with exit code %s before it reported READY=1\n", answer + 1);
        return fail("StartService", ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // No answer in time: the service is ended, as the service manager does.
    const ServiceState s = currentState(name);
    if (s.pid > 0)
        kill(pid_t(s.pid), SIGKILL);
    waitForEnd(supervisor, timeoutMs);
    return fail("StartService", ERROR_SERVICE_REQUEST_TIMEOUT);
}

int stop(const std::string& name, int timeoutMs)
{
    ServiceRecord record;
    if (const LONG rc = readServiceRecord(toWide(name), record); rc != ERROR_SUCCESS)
        return fail("ControlService", uint32_t(rc));
    ServiceState s = currentState(name);
    if (s.state == "STOPPED")
        return fail("ControlService", ERROR_SERVICE_NOT_ACTIVE);
    kill(pid_t(s.pid), SIGTERM);
    if (!waitForEnd(s.supervisor, timeoutMs)) {
        kill(pid_t(s.pid), SIGKILL);
        waitForEnd(s.supervisor, timeoutMs);
        printState(name, currentState(name));
        return fail("ControlService", ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    s = currentState(name);
    printState(name, s);
    return s.exitCode == 0 ? 0 : 1;
}

int query(const std::string& name)
{
    ServiceRecord record;
    if (const LONG rc = readServiceRecord(toWide(name), record); rc != ERROR_SUCCESS)
        return fail("QueryServiceStatus", uint32_t(rc));
    printState(name, currentState(name));
    std::printf("        BINARY_PATH_NAME   : %s\n", toNarrow(record.imagePath).c_str());
    std::printf("        START_TYPE         : %u\n", record.startType);
    std::printf("        ERROR_CONTROL      : %u\n", record.errorControl);
    std::string dependencies;
    for (const auto& d : record.dependencies) {
        if (!dependencies.empty())
            dependencies += ' ';
        dependencies += toNarrow(d);
    }
    std::printf("        DEPENDENCIES       : %s\n", dependencies.c_str());
    return 0;
}

int usage()
{
    std::fputs("usage: rqservice create NAME BINPATH [DISPLAYNAME]\n"
               "       rqservice start  NAME [--timeout-ms N]\n"
               "       rqservice stop   NAME [--timeout-ms N]\n"
               "       rqservice query  NAME\n"
               "       rqservice delete NAME\n",
               stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2)
        return usage();
    const std::string& command = args[0];
    const std::string& name = args[1];
    int timeoutMs = 30000;
    if (args.size() == 4 && args[2] == "--timeout-ms")
        timeoutMs = std::atoi(args[3].c_str());
    else if (args.size() != 2 && command != "create")
        return usage();

    if (command == "create") {
        if (args.size() < 3 || args.size() > 4)
            return usage();
        ServiceRecord record;
        record.name = toWide(name);
        record.imagePath = toWide(args[2]);
        record.displayName = toWide(args.size() == 4 ? args[3] : name);
        if (const LONG rc = createServiceRecord(record); rc != ERROR_SUCCESS)
            return fail("CreateService", uint32_t(rc));
        std::puts("[SC] CreateService SUCCESS");
        return 0;
    }
    if (command == "start")
        return start(name, timeoutMs);
    if (command == "stop")
        return stop(name, timeoutMs);
    if (command == "query")
        return query(name);
    if (command == "delete") {
        if (const LONG rc = deleteServiceRecord(toWide(name)); rc != ERROR_SUCCESS)
            return fail("DeleteService", uint32_t(rc));
        std::puts("[SC] DeleteService SUCCESS");
        return 0;
    }
    return usage();
}
