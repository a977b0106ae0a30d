// A private bus for each test: a dbus-daemon started from its own configuration (its service folder
// a temporary one), the COM host beside it, and a clean-up that leaves no process and no file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

// A child in its own process group, optionally with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};
Child spawnChild(const std::vector<std::string>& argv, bool captureOut);
// Waits up to `limitMs` for the child to end; true with its wait status when it did.
bool waitChild(pid_t pid, int limitMs, int* status = nullptr);
// SIGTERM, then SIGKILL to the whole group when it does not end soon; reaps it.
void stopChild(Child& child);
// One line of the child's output (without the newline), empty at its end.
std::string readLine(int fd);

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the host program on the bus and waits until it owns its name.
    void startHost();
    bool nameOwned();
    // Runs busctl against the private bus; its output (stdout and stderr).
    std::string busctl(const std::string& arguments, int* exitCode = nullptr);
    // The same as another user (root only).
    std::string busctlAs(uid_t uid, const std::string& arguments, int* exitCode = nullptr);
    // Runs the Python client with a command; its exit code, output in `output`.
    int python(const std::string& command, std::string& output);

    std::string dir_;
    std::string services_;
    std::string address_;
    Child daemon_;
    Child host_;
    Child client_; // a client a test starts beside its own calls
};
