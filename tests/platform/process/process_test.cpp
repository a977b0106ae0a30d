/*
 * Tests a process layer with a Windows-style interface on Linux. Children are started with
 * createProcess or CreateProcessW, collected with waitForProcess and GetExitCodeProcess, and ended
 * with TerminateProcess; a ProcessHandle closes its handle when it is dropped or reset. The
 * helpers start() and finish() wrap the usual start, wait and read-code sequence. The cases cover
 * exit codes, with a signal death reported as 128 plus the signal number, and Win32 command-line
 * splitting. They also cover start errors reported through getLastError, timeouts, process groups,
 * descriptor inheritance, reaping after an early close, null handles and the module file name.
 */
#include "platform/process/process.h"

#include "base/text.h"
#include "testfolder.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Starts argv and returns its handle, failing the test when it cannot start.
ProcessHandle start(const std::vector<std::string>& argv, const ProcessStart& options = {})
{
    // On failure createProcess leaves hProcess null, so the returned handle is empty and the
    // callers' ASSERT_TRUE(process) stops the test.
    PROCESS_INFORMATION info;
    EXPECT_TRUE(createProcess(argv, options, &info)) << argv[0] << " error " << getLastError();
    return ProcessHandle(info.hProcess);
}

// Waits up to 10 s and then reads the code. The 12345 survives only if GetExitCodeProcess fails,
// so a failed read shows up as a wrong code instead of a plausible 0.
DWORD finish(HPROCESS process)
{
    EXPECT_EQ(waitForProcess(process, 10000), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

// Field 5 of /proc/<pid>/stat, after the command name in parentheses.
pid_t processGroupOf(pid_t pid)
{
    // The command name may itself hold spaces or ')', so parsing starts after the last ')'. For
    // "1234 (sleep) S 1000 1234 ..." the state S and the parent 1000 are skipped and group becomes
    // 1234. An unreadable file gives an empty string, no ')' and -1.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    int group = -1;
    if (close != std::string::npos)
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %d", &group);
    return group;
}

TEST(Process, ExitCodesComeBack)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        DWORD code;
    };
    // "kill -TERM $$" makes the shell signal itself, so the expected code is 128 + 15 = 143. The
    // bare "sh" row checks that a name without a slash is looked up through PATH.
    const Case cases[] = {
        {"success", {"/bin/sh", "-c", "exit 0"}, 0},
        {"exit 3", {"/bin/sh", "-c", "exit 3"}, 3},
        {"largest status", {"/bin/sh", "-c", "exit 255"}, 255},
        {"found in PATH", {"sh", "-c", "exit 7"}, 7},
        {"another signal: 128 + signal", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
    };
    for (const Case& c : cases) {
        ProcessHandle process = start(c.argv);
        ASSERT_TRUE(process) << c.name;
        EXPECT_EQ(finish(process.get()), c.code) << c.name;
    }
}

TEST(Process, WindowsCommandLineAndWorkingFolder)
{
    TestFolder folder;
    // Double quotes keep "pwd > 'out put'; exit 4" together as the single argument after -c, and
    // the single quotes keep the space inside the file name for sh.
    const std::u16string line = u"/bin/sh -c \"pwd > 'out put'; exit 4\"";
    const std::u16string directory = toWide(folder.path());
    PROCESS_INFORMATION info;
    // The working folder is the test folder, so pwd writes that folder's path into "out put" there
    // and the shell exits with 4.
    ASSERT_TRUE(CreateProcessW(nullptr, line.c_str(), DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, directory.c_str(), &info));
    ProcessHandle process(info.hProcess);
    // The id read back from the handle must equal the id that CreateProcessW reported in info.
    EXPECT_EQ(GetProcessId(process.get()), info.dwProcessId);
    EXPECT_EQ(finish(process.get()), 4u);
    EXPECT_EQ(readText(folder / "out put"), folder.path() + "\n");

    // With an application name, that file runs and the line's first word is only argv[0].
    ASSERT_TRUE(CreateProcessW(u"/bin/sh", u"shown-name -c \"echo $0 > name; exit 5\"", 0, directory.c_str(), &info));
    ProcessHandle named(info.hProcess);
    EXPECT_EQ(finish(named.get()), 5u);
    // In sh, $0 is argv[0], so the file shows that the first word of the line was passed through
    // unchanged.
    EXPECT_EQ(readText(folder / "name"), "shown-name\n");
}

TEST(Process, StartFailuresSetTheLastError)
{
    TestFolder folder;
    // The script is valid but chmod 0644 removes every execute bit, which is what must produce
    // AccessDenied.
    writeText(folder / "not-executable", "#!/bin/sh\n");
    chmod((folder / "not-executable").c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        uint32_t error;
    };
    const Case cases[] = {
        {{folder / "missing"}, winerr::FileNotFound},
        {{"rq-no-such-program-anywhere"}, winerr::FileNotFound},
        {{folder / "not-executable"}, winerr::AccessDenied},
    };
    for (const Case& c : cases) {
        PROCESS_INFORMATION info;
        // The error is cleared first so that the value checked can only have been set by this
        // createProcess call.
        setLastError(0);
        EXPECT_FALSE(createProcess(c.argv, {}, &info)) << c.argv[0];
        EXPECT_EQ(getLastError(), c.error) << c.argv[0];
        // A failed start must also leave hProcess null, which start() relies on.
        EXPECT_EQ(info.hProcess, nullptr);
    }
}

TEST(Process, WaitTimesOutWhileTheChildRuns)
{
    ProcessHandle process = start({"/bin/sleep", "30"});
    ASSERT_TRUE(process);
    const auto before = std::chrono::steady_clock::now();
    // The 150 ms wait must really block at least that long; the 5 s upper bound catches a wait
    // that ignores its timeout. A zero timeout then only polls.
    EXPECT_EQ(waitForProcess(process.get(), 150), WAIT_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(waitForProcess(process.get(), 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The sleep is ended here so it does not outlive the test.
    EXPECT_TRUE(TerminateProcess(process.get(), 1));
}

TEST(Process, TerminateSetsTheExitCodeOnce)
{
    ProcessHandle process = start({"/bin/sleep", "30"});
    ASSERT_TRUE(process);
    EXPECT_TRUE(TerminateProcess(process.get(), 42));
    // The code comes from the TerminateProcess argument (42), not from the signal used to end the
    // child.
    EXPECT_EQ(finish(process.get()), 42u);
    // An ended process cannot be terminated again, and a second wait still succeeds.
    EXPECT_FALSE(TerminateProcess(process.get(), 7));
    EXPECT_EQ(getLastError(), winerr::AccessDenied);
    EXPECT_EQ(waitForProcess(process.get(), 0), WAIT_OBJECT_0);
}

TEST(Process, ChildHasItsOwnProcessGroup)
{
    ProcessStart forked; // started the other way, by fork and exec
    forked.parentDeathSignal = SIGKILL;
    // Both start paths run: the default one, and the fork-and-exec path chosen by setting
    // parentDeathSignal. In each, the child must lead a group whose id is its own pid, separate
    // from the test's group.
    for (const ProcessStart& options : {ProcessStart{}, forked}) {
        ProcessHandle process = start({"/bin/sleep", "30"}, options);
        ASSERT_TRUE(process);
        const pid_t pid = static_cast<pid_t>(GetProcessId(process.get()));
        EXPECT_EQ(processGroupOf(pid), pid);
        EXPECT_NE(processGroupOf(pid), getpgrp());
        TerminateProcess(process.get(), 1);
    }
}

TEST(Process, ChildInheritsNoDescriptors)
{
    // The fd must be 3 or more so that it cannot be confused with stdin, stdout or stderr, which a
    // child is expected to have.
    const int fd = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    // "test -e" exits 1 when the shell's /proc fd entry is missing, so an exit code of 1 proves
    // the descriptor was not passed on.
    ProcessHandle process = start({"/bin/sh", "-c", "test -e /proc/$$/fd/" + std::to_string(fd)});
    close(fd);
    ASSERT_TRUE(process);
    EXPECT_EQ(finish(process.get()), 1u);
}

TEST(Process, ClosedHandleOfARunningChildLeavesNoZombie)
{
    ProcessHandle process = start({"/bin/sleep", "0.2"});
    ASSERT_TRUE(process);
    const std::string entry = "/proc/" + std::to_string(GetProcessId(process.get()));
    // The handle is closed while the 0.2 s sleep still runs. Its /proc entry disappears only once
    // something reaps it, so the loop polls every 20 ms, for at most 10 s, for the entry to
    // vanish.
    process.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(access(entry.c_str(), F_OK), 0) << "the detached child was never reaped";
}

TEST(Process, NullHandlesFail)
{
    // A null handle must fail the wait with WAIT_FAILED and InvalidHandle; the other calls only
    // need to return false.
    EXPECT_EQ(waitForProcess(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(getLastError(), winerr::InvalidHandle);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
    EXPECT_FALSE(TerminateProcess(nullptr, 0));
    EXPECT_FALSE(CloseProcessHandle(nullptr));
}

TEST(ModulePath, IsThisProgram)
{
    const std::u16string path = moduleFileName();
    ASSERT_FALSE(path.empty());
    struct stat fromPath{};
    struct stat self{};
    // Comparing inodes with /proc/self/exe accepts any path that names the same file, such as a
    // link or a different spelling.
    ASSERT_EQ(stat(toNarrow(path).c_str(), &fromPath), 0);
    ASSERT_EQ(stat("/proc/self/exe", &self), 0);
    EXPECT_EQ(fromPath.st_ino, self.st_ino);

    std::u16string buffer(path.size() + 1, u'x');
    // The buffer is one longer than the path, room for the NUL, and the return value counts only
    // the characters, without the NUL.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())), path.size());
    EXPECT_EQ(buffer.c_str(), path);

    // Too small: cut, terminated, size returned.
    char16_t small[4] = {u'x', u'x', u'x', u'x'};
    // small starts as all 'x', so reading it back as a NUL-terminated string proves a NUL was
    // written in the last slot.
    setLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(getLastError(), winerr::InsufficientBuffer);
    // Only 3 characters fit before the NUL in a 4-slot buffer.
    EXPECT_EQ(std::u16string(small), path.substr(0, 3));
}

} // namespace
