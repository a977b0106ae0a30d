/*
 * Runs shell commands for tests and names scratch files. runPeer captures a command's merged
 * output and exit code, quoted turns text into shell words for those commands, havePeer probes
 * PATH through runPeer, and TempFile gives a process-unique path that it deletes on destruction.
 */
#include "support/peer.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (const char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

PeerResult runPeer(const std::string& command)
{
    PeerResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    const int status = pclose(p);
    // A child ended by a signal, like a failed popen, leaves -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool havePeer(const char* program)
{
    if (runPeer(std::string("command -v ") + program + " >/dev/null").exitCode == 0)
        return true;
    // scripts/setup installs every peer, so on CI a missing one is a broken setup, not a reason to skip.
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
        ADD_FAILURE() << program << " is missing on CI: scripts/setup must install it";
    return false;
}

TempFile::TempFile(const std::string& suffix)
{
    static std::atomic<int> counter{0};
    const char* dir = std::getenv("TMPDIR");
    // The pid separates concurrent test processes and the counter separates files within one.
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/rq_test_" + std::to_string(getpid()) + "_" +
        std::to_string(counter++) + suffix;
}

TempFile::~TempFile()
{
    std::remove(path_.c_str());
}

void TempFile::write(const std::string& bytes) const
{
    std::ofstream(path_, std::ios::binary) << bytes;
}
