// Process groups, parent-death signals and descriptors handed to a child.
#include "platform/process/pidfd.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"
#include "support/peer.h"
#include "testfolder.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

ProcessHandle start(const std::vector<std::string>& argv, const ProcessStart& options = {})
{
    PROCESS_INFORMATION info;
    EXPECT_TRUE(createProcess(argv, options, &info)) << argv[0] << " error " << getLastError();
    return ProcessHandle(info.hProcess);
}

// Waits (up to 10 s) for a file that a child writes, and returns its first number.
pid_t pidFromFile(const std::string& path)
{
    for (int i = 0; i < 1000; ++i) {
        const std::string text = readText(path);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        usleep(10000);
    }
    return 0;
}

// Whether the process has ended (a zombie counts), waiting up to 10 s for it to.
bool endsSoon(pid_t pid)
{
    const int pidfd = openPidfd(pid);
    if (pidfd < 0)
        return errno == ESRCH;
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = poll(&ended, 1, 10000) == 1;
    close(pidfd);
    return done;
}

bool exists(pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

TEST(ProcessGroup, KillEndsAndReapsEveryMember)
{
    struct Case {
        const char* name;
        const char* script; // starts a grandchild in the group and writes its pid to the file "grandchild"
        bool leaderEndsFirst;
    };
    const Case cases[] = {
        {"leader still running", "sleep 30 & echo $! > grandchild; wait", false},
        {"leader gone, grandchild left behind", "sleep 30 & echo $! > grandchild", true},
    };
    for (const Case& c : cases) {
        TestFolder folder;
        ProcessStart options;
        options.directory = folder.path();
        ProcessHandle leader = start({"/bin/sh", "-c", c.script}, options);
        ASSERT_TRUE(leader) << c.name;
        const pid_t group = static_cast<pid_t>(GetProcessId(leader.get()));
        const pid_t grandchild = pidFromFile(folder / "grandchild");
        ASSERT_GT(grandchild, 0) << c.name;
        if (c.leaderEndsFirst) {
            ASSERT_EQ(waitForProcess(leader.get(), 10000), WAIT_OBJECT_0) << c.name;
        }

        EXPECT_TRUE(terminateProcessGroup(leader.get(), 9)) << c.name << " error " << getLastError();
        EXPECT_TRUE(processGroupMembers(group).empty()) << c.name;
        EXPECT_FALSE(exists(group)) << c.name << ": the leader was not reaped";
        EXPECT_FALSE(exists(grandchild)) << c.name << ": the grandchild was not reaped";
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(leader.get(), &code));
        EXPECT_EQ(code, c.leaderEndsFirst ? 0u : 9u) << c.name;
        if (havePeer("pgrep")) {
            const PeerResult listed = runPeer("pgrep -g " + std::to_string(group));
            EXPECT_EQ(listed.output, "") << c.name;
        }
        // Ending the group again finds nothing left and touches no one.
        EXPECT_TRUE(terminateProcessGroup(leader.get(), 1)) << c.name;
    }
}

TEST(ProcessGroup, NullHandleFails)
{
    EXPECT_FALSE(terminateProcessGroup(nullptr, 0));
    EXPECT_EQ(getLastError(), winerr::InvalidHandle);
}

// A helper that starts `sleep` with a parent-death signal, writes the sleeper's pid and then waits
// (it ends by itself after a while).
ProcessHandle startSleeperParent(const TestFolder& folder)
{
    return start({RQ_SPAWN_HELPER, folder / "sleeper", "/bin/sleep", "30"});
}

TEST(ParentDeath, HelperDiesWithItsKilledParent)
{
    TestFolder folder;
    ProcessHandle parent = startSleeperParent(folder);
    ASSERT_TRUE(parent);
    const pid_t sleeper = pidFromFile(folder / "sleeper");
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(waitForProcess(parent.get(), 100), WAIT_TIMEOUT) << "the helper's parent ended by itself";
    ASSERT_TRUE(exists(sleeper));
    ASSERT_TRUE(TerminateProcess(parent.get(), 1));
    EXPECT_TRUE(endsSoon(sleeper)) << "the helper outlived its parent";
    kill(sleeper, SIGKILL); // in case it did
}

TEST(ParentDeath, HelperOutlivesTheThreadThatStartedIt)
{
    ProcessStart options;
    options.parentDeathSignal = SIGKILL;
    PROCESS_INFORMATION info;
    std::thread([&] { EXPECT_TRUE(createProcess({"/bin/sleep", "30"}, options, &info)); }).join();
    ProcessHandle helper(info.hProcess);
    ASSERT_TRUE(helper);
    // The kernel would send the signal as the starting thread ended; a short grace lets it land.
    EXPECT_EQ(waitForProcess(helper.get(), 200), WAIT_TIMEOUT) << "the helper died with the thread";
    EXPECT_TRUE(terminateProcessGroup(helper.get(), 1));
}

struct PipePair {
    int ends[2] = {-1, -1};
    PipePair() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~PipePair()
    {
        close(ends[0]);
        close(ends[1]);
    }
};

// Moves a descriptor to a given number (closing the old one), keeping it close-on-exec.
void moveTo(int& fd, int number)
{
    ASSERT_EQ(dup3(fd, number, O_CLOEXEC), number);
    close(fd);
    fd = number;
}

TEST(HandedDescriptors, ChildSeesExactlyThePipeEndsItWasGiven)
{
    struct Case {
        const char* name;
        int moveRequestTo; // -1: leave the descriptors where pipe2 put them
        int moveAnswerTo;
        int requestTarget;
        int answerTarget;
    };
    const Case cases[] = {
        {"a browser's pipe as 3 and 4", -1, -1, 3, 4},
        {"sources on each other's targets", 41, 40, 40, 41},
        {"a target with a gap below it", -1, -1, 3, 6},
    };
    // The child answers on its descriptor `answer` with what it read on `request`, followed by
    // every descriptor above 2 it has (tested one by one, so the check opens none itself).
    const std::string script = "read line <&$0; found=; n=3; while [ $n -lt 256 ]; do "
                               "[ -e /proc/$$/fd/$n ] && found=\"$found $n\"; n=$((n+1)); done; "
                               "echo \"$line:$found\" >&$1";
    for (const Case& c : cases) {
        PipePair request;
        PipePair answer;
        if (c.moveRequestTo >= 0)
            moveTo(request.ends[0], c.moveRequestTo);
        if (c.moveAnswerTo >= 0)
            moveTo(answer.ends[1], c.moveAnswerTo);
        const int stray = open("/dev/null", O_RDONLY); // not close-on-exec, and still not inherited
        ProcessStart options;
        options.descriptors = {{request.ends[0], c.requestTarget}, {answer.ends[1], c.answerTarget}};
        ProcessHandle child = start({"/bin/bash", "-c", script, std::to_string(c.requestTarget),
                                     std::to_string(c.answerTarget)},
                                    options);
        close(stray);
        ASSERT_TRUE(child) << c.name;
        close(answer.ends[1]);
        answer.ends[1] = -1;
        ASSERT_EQ(write(request.ends[1], "hello\n", 6), 6);
        std::string got;
        char buffer[256];
        ssize_t n;
        while ((n = read(answer.ends[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        const std::string expected = "hello: " + std::to_string(std::min(c.requestTarget, c.answerTarget)) + " "
            + std::to_string(std::max(c.requestTarget, c.answerTarget)) + "\n";
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(waitForProcess(child.get(), 10000), WAIT_OBJECT_0) << c.name;
    }
}

TEST(HandedDescriptors, BadTargetsAreRefused)
{
    PipePair pipe;
    const std::vector<std::vector<HandedDescriptor>> cases = {
        {{pipe.ends[0], 2}},                       // would replace standard error
        {{pipe.ends[0], 3}, {pipe.ends[1], 3}},    // one target twice
        {{-1, 3}},                                 // no source
    };
    for (const auto& descriptors : cases) {
        ProcessStart options;
        options.descriptors = descriptors;
        PROCESS_INFORMATION info;
        EXPECT_FALSE(createProcess({"/bin/true"}, options, &info));
        EXPECT_EQ(getLastError(), winerr::InvalidParameter);
    }
}

TEST(HandedDescriptors, ForkedStartReportsAMissingProgram)
{
    PipePair pipe;
    ProcessStart options;
    options.descriptors = {{pipe.ends[0], 3}};
    PROCESS_INFORMATION info;
    EXPECT_FALSE(createProcess({"rq-no-such-program-anywhere"}, options, &info));
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    EXPECT_TRUE(createProcess({"true"}, options, &info)) << "PATH search";
    ProcessHandle found(info.hProcess);
    EXPECT_EQ(waitForProcess(found.get(), 10000), WAIT_OBJECT_0);
}

} // namespace
