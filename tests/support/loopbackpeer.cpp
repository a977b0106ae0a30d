/*
 * Spawns a peer with its stdout and stderr on one pipe, reads that pipe line by line against
 * monotonic deadlines until a ready line appears, and later drains it, terminates the child and
 * reaps it. The constructor and finish both read through readLine, so pending_ carries a partial
 * line from one call to the next while output_ keeps every byte read. loopbackHttpCommand builds
 * an argv for the constructor, and unusedLoopbackPort gives a port for refused connections.
 */
#include "support/loopbackpeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// CLOCK_MONOTONIC, so a changed wall clock cannot stretch or cut a deadline.
long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

} // namespace

LoopbackPeer::LoopbackPeer(const std::vector<std::string>& argv, const std::string& readyPrefix)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Set before the spawn check so the destructor closes the read end even when spawning failed.
    out_ = fds[0];
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    std::string line;
    // Each line gets its own 20 s, so earlier lines (also kept in output_) do not shorten the wait
    // for the ready line.
    while (readLine(line, 20000)) {
        if (line.compare(0, readyPrefix.size(), readyPrefix) == 0) {
            readyText_ = line.substr(readyPrefix.size());
            started_ = true;
            return;
        }
    }
}

LoopbackPeer::~LoopbackPeer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        ::close(out_);
}

// Returns false on timeout, end of file or a read error; a last line without '\n' is never
// returned, though output_ has it.
bool LoopbackPeer::readLine(std::string& line, int timeoutMs)
{
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // A passed deadline gives a 0 timeout, so poll only checks for data already waiting.
        const long long left = std::max(0LL, deadline - nowMs());
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
        output_.append(buffer, static_cast<size_t>(n));
    }
}

std::string LoopbackPeer::finish(int seconds)
{
    std::string line;
    const long long deadline = nowMs() + seconds * 1000LL;
    while (readLine(line, static_cast<int>(std::max(0LL, deadline - nowMs())))) {
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // Reset so the destructor does not signal or wait for the reaped child again.
        pid_ = -1;
    }
    return output_;
}

std::vector<std::string> loopbackHttpCommand(int requests, int seconds, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", RQ_TEST_SUPPORT "/loopback_http.py", "--requests",
                                     std::to_string(requests), "--seconds", std::to_string(seconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Binding to port 0 makes the kernel choose a free loopback port, which getsockname reports;
// closing the socket leaves nothing listening there. Returns 0 when bind or getsockname fails.
int unusedLoopbackPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}
