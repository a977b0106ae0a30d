// Process groups and sessions, parent-death signals, descriptors handed to a child, children run as
// another account, and the sweep of what killed processes leave behind.
#include "platform/process/leftovers.h"
#include "platform/process/pidfd.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"
#include "support/peer.h"
#include "testfolder.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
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

// An account nobody has (no test relies on the password database for it).
constexpr uid_t kOtherUid = 4242421;

TEST(ParentDeath, HelperDiesWithItsKilledParent)
{
    // A change of ids clears the parent-death signal: a child that runs as another account must be
    // given it after the change.
    const struct {
        const char* name;
        const char* uid;
    } cases[] = {{"as ourselves", nullptr}, {"as another account", "4242421"}};
    for (const auto& c : cases) {
        if (c.uid && geteuid() != 0)
            continue; // only root may start a child as another account
        ScopedEnv account("RQ_SPAWN_HELPER_UID", c.uid);
        TestFolder folder;
        ProcessHandle parent = startSleeperParent(folder);
        ASSERT_TRUE(parent) << c.name;
        const pid_t sleeper = pidFromFile(folder / "sleeper");
        ASSERT_GT(sleeper, 0) << c.name;
        EXPECT_EQ(waitForProcess(parent.get(), 100), WAIT_TIMEOUT) << c.name << ": the helper's parent ended by itself";
        ASSERT_TRUE(exists(sleeper)) << c.name;
        ASSERT_TRUE(TerminateProcess(parent.get(), 1));
        EXPECT_TRUE(endsSoon(sleeper)) << c.name << ": the helper outlived its parent";
        kill(sleeper, SIGKILL); // in case it did
    }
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

// What a child runs as: the lines of /proc/self/status for its ids and groups, then the variables
// the account changes, written to its descriptor 3.
std::string childReport(const ProcessStart& options)
{
    PipePair out;
    ProcessStart withPipe = options;
    withPipe.descriptors = {{out.ends[1], 3}};
    const std::string script = "exec >&3; grep -E '^(Uid|Gid|Groups):' /proc/self/status; "
                               "echo \"HOME=$HOME NEW=$RQ_NEW GONE=${RQ_GONE-unset} KEPT=$RQ_KEPT\"; "
                               "echo \"session $(cut -d' ' -f6 /proc/$$/stat) of $$\"";
    ProcessHandle child = start({"/bin/sh", "-c", script}, withPipe);
    close(out.ends[1]);
    out.ends[1] = -1;
    std::string got;
    char buffer[512];
    ssize_t n;
    while ((n = read(out.ends[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(waitForProcess(child.get(), 10000), WAIT_OBJECT_0);
    return got;
}

TEST(ChildAccount, TheChildTakesTheAccountsIdsGroupsAndEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may start a child as another account";
    ScopedEnv gone("RQ_GONE", "ours");
    ScopedEnv kept("RQ_KEPT", "kept");
    const std::string uid = std::to_string(kOtherUid);
    const std::string other = std::to_string(kOtherUid + 1);
    // Forked by the calling thread, or by the launcher thread that children with a parent-death
    // signal come from; in a session of their own or not.
    const struct {
        const char* name;
        int parentDeathSignal;
        bool ownSession;
    } cases[] = {{"forked here", 0, false}, {"forked by the launcher, own session", SIGKILL, true}};
    for (const auto& c : cases) {
        ProcessStart options;
        options.parentDeathSignal = c.parentDeathSignal;
        options.ownSession = c.ownSession;
        options.account = ProcessAccount{kOtherUid, kOtherUid, {kOtherUid, kOtherUid + 1}, {"HOME=/home/x", "RQ_NEW=1"},
                                         {"RQ_GONE"}};
        const std::string report = childReport(options);
        EXPECT_NE(report.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos)
            << c.name << "\n" << report;
        EXPECT_NE(report.find("Gid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos)
            << c.name << "\n" << report;
        EXPECT_NE(report.find("Groups:\t" + uid + " " + other + " \n"), std::string::npos) << c.name << "\n" << report;
        EXPECT_NE(report.find("HOME=/home/x NEW=1 GONE=unset KEPT=kept\n"), std::string::npos) << c.name << "\n" << report;
        const size_t at = report.find("session ");
        ASSERT_NE(at, std::string::npos) << c.name;
        pid_t session = 0, self = 0;
        ASSERT_EQ(std::sscanf(report.c_str() + at, "session %d of %d", &session, &self), 2) << report;
        EXPECT_EQ(session == self, c.ownSession) << c.name << ": " << report;
    }
}

TEST(ChildAccount, AnAccountThatCannotBeTakenFailsTheStart)
{
    // Without the privilege to change ids (a child of ours that gave root up, when we are root)
    // nothing runs.
    auto attempt = [] {
        ProcessStart options;
        options.account = ProcessAccount{kOtherUid, kOtherUid, {kOtherUid}, {}, {}};
        PROCESS_INFORMATION info;
        const bool started = createProcess({"/bin/true"}, options, &info);
        return !started && getLastError() == winerr::AccessDenied;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(attempt());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ChildAccount, TheLauncherThreadDoesNotInheritACallersIdentity)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting for another account needs root";
    // The helper's launcher thread is first made by a thread acting for the account: its children
    // must still run with our own groups, not the caller's.
    TestFolder folder;
    const std::string report = folder / "report";
    ProcessHandle helper = start({RQ_SPAWN_HELPER, "--as-caller", std::to_string(kOtherUid), "/bin/sh", "-c",
                                  "grep -E '^(Uid|Groups):' /proc/self/status > '" + report + "'"});
    ASSERT_TRUE(helper);
    ASSERT_EQ(waitForProcess(helper.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(helper.get(), &code);
    EXPECT_EQ(code, 0u) << "the child could not write its report";
    const std::string text = readText(report);
    EXPECT_NE(text.find("Uid:\t0\t0\t0\t0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(kOtherUid)), std::string::npos) << "the caller's group reached the child\n" << text;
}

TEST(ProcessSession, KillEndsEveryMemberInAnyGroup)
{
    // The grandchild makes a process group of its own, so ending the child's group would miss it; the
    // session holds both.
    const std::string startGrandchild =
        "python3 -c 'import os, time; os.setpgid(0, 0); open(\"grandchild\", \"w\").write(\"%d\\n\" % os.getpid()); "
        "time.sleep(30)' &";
    const struct {
        const char* name;
        std::string script;
        bool leaderEndsFirst;
    } cases[] = {
        {"leader still running", startGrandchild + " wait", false},
        {"leader gone, grandchild left behind", startGrandchild + " while [ ! -s grandchild ]; do sleep 0.01; done", true},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        ProcessStart options;
        options.directory = folder.path();
        options.ownSession = true;
        ProcessHandle leader = start({"/bin/sh", "-c", c.script}, options);
        ASSERT_TRUE(leader) << c.name;
        const pid_t session = static_cast<pid_t>(GetProcessId(leader.get()));
        const pid_t grandchild = pidFromFile(folder / "grandchild");
        ASSERT_GT(grandchild, 0) << c.name;
        EXPECT_NE(getpgid(grandchild), session) << c.name << ": the grandchild stayed in the child's group";
        EXPECT_EQ(getsid(grandchild), session) << c.name;
        if (c.leaderEndsFirst) {
            ASSERT_EQ(waitForProcess(leader.get(), 10000), WAIT_OBJECT_0) << c.name;
        }
        EXPECT_TRUE(terminateProcessSession(leader.get(), 9)) << c.name << " error " << getLastError();
        for (const SessionMember& member : processSessionMembers(session))
            EXPECT_TRUE(member.zombie) << c.name << ": " << member.pid << " still runs";
        // One that another parent adopted is reaped by that parent, not by us.
        EXPECT_TRUE(processGone(grandchild)) << c.name << ": the grandchild was not ended";
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(leader.get(), &code));
        EXPECT_EQ(code, c.leaderEndsFirst ? 0u : 9u) << c.name;
        EXPECT_TRUE(terminateProcessSession(leader.get(), 1)) << c.name << ": a second end finds nothing";
    }
}

// A pid that no process has any more: a child of ours, ended and reaped.
pid_t goneProcessId()
{
    ProcessHandle child = start({"/bin/true"});
    const pid_t pid = static_cast<pid_t>(GetProcessId(child.get()));
    waitForProcess(child.get(), 10000);
    return pid;
}

TEST(Leftovers, OnlyOurOwnEntriesOfGoneProcessesAreRemovedAndNoLinkIsFollowed)
{
    TestFolder folder;
    const std::string sweep = folder / "sweep";
    const std::string outside = folder / "outside";
    std::filesystem::create_directories(outside);
    writeText(outside + "/precious", "keep");
    const std::string gone = std::to_string(goneProcessId());
    const std::string alive = std::to_string(getpid());
    const struct {
        std::string name;
        const char* kind; // "folder", "file", "link", "foreign"
        bool removed;
    } cases[] = {
        {"rq-x-" + gone + "-folder", "folder", true},
        {"rq-x-" + gone + "-file", "file", true},
        {"rq-x-" + alive + "-folder", "folder", false},       // its process lives
        {"rq-x-" + gone + "-link", "link", false},            // a link, to a folder outside
        {"other-" + gone + "-folder", "folder", false},       // not ours by name
        {"rq-x-" + gone + "-foreign", "foreign", geteuid() != 0}, // another user's (when we can make one)
    };
    std::filesystem::create_directories(sweep);
    for (const auto& c : cases) {
        const std::string entry = sweep + "/" + c.name;
        if (std::string_view(c.kind) == "file") {
            writeText(entry, "x");
        } else if (std::string_view(c.kind) == "link") {
            std::filesystem::create_directory_symlink(outside, entry);
        } else {
            // A folder holding a file, a sub-folder and a link out of the tree.
            std::filesystem::create_directories(entry + "/sub");
            writeText(entry + "/sub/file", "x");
            std::filesystem::create_symlink(outside + "/precious", entry + "/sub/link");
            std::filesystem::create_directory_symlink(outside, entry + "/linked-folder");
            if (std::string_view(c.kind) == "foreign" && geteuid() == 0) {
                ASSERT_EQ(lchown(entry.c_str(), kOtherUid, kOtherUid), 0);
            }
        }
    }
    const int removed = removeAbandonedEntries(sweep, [](std::string_view name) {
        const pid_t owner = ownerPidInName(name, "rq-x-", '-');
        return owner > 0 && processGone(owner);
    });
    int expected = 0;
    for (const auto& c : cases) {
        expected += c.removed;
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(sweep + "/" + c.name)), !c.removed) << c.name;
    }
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(readText(outside + "/precious"), "keep") << "a link was followed";
    EXPECT_EQ(removeAbandonedEntries(folder / "missing", [](std::string_view) { return true; }), 0);
}

TEST(Leftovers, TheOwnerPidIsReadFromTheName)
{
    EXPECT_EQ(ownerPidInName("rq-browser-1234-x3Zq", "rq-browser-", '-'), 1234);
    EXPECT_EQ(ownerPidInName("01234-7.spl", "", '-'), 1234);
    for (const char* name : {"rq-browser-x3Zq", "rq-browser-1234", "rq-browser--1-x", "rq-office-12-x", "rq-browser-0-x",
                             "rq-browser-99999999999-x"})
        EXPECT_EQ(ownerPidInName(name, "rq-browser-", '-'), 0) << name;
}

} // namespace
