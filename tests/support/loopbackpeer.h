// A peer process for network tests (a loopback HTTP server, openssl s_server): started with its
// output on a pipe, ready once it prints a given line. Each peer bounds its own life (a request
// count, a time limit); the destructor ends it early and reaps it, so no test leaves one behind.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class LoopbackPeer {
public:
    // Runs `argv` and reads its output until a line starting with `readyPrefix` (the rest of that line
    // goes to readyText()). started() is false when the program ended or stayed silent for 20 s.
    LoopbackPeer(const std::vector<std::string>& argv, const std::string& readyPrefix);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool started() const noexcept { return started_; }
    const std::string& readyText() const noexcept { return readyText_; }
    // Waits for the peer to end by itself (up to `seconds`; 0 takes only what it printed so far), ends
    // it, and returns everything it printed.
    std::string finish(int seconds = 20);

private:
    bool readLine(std::string& line, int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    bool started_ = false;
    std::string readyText_;
    std::string pending_;
    std::string output_;
};

// The python loopback HTTP server of the tests (tests/support/loopback_http.py): prints "PORT <n>".
// `args` follow the script's usage; the server answers `requests` requests or lives `seconds`.
std::vector<std::string> loopbackHttpCommand(int requests, int seconds, const std::vector<std::string>& args);

// A loopback port that nothing listens on (bound and closed again), so a connection is refused.
int unusedLoopbackPort();
