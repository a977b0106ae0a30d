/*
 * Tests the process scan by image name. imageNameMatches compares an executable path with a
 * Windows module name. findProcessesByName lists matching pids, optionally for a given owner uid.
 * killProcessesByName kills the first match or all matches and reports how many matched and how
 * many were killed. readProcessEntry reads one pid's entry, including its image path, real uid and
 * zombie state. The ProcessByName fixture copies a system program under a Windows-style name into
 * a per-test folder and starts it, so each test searches for a name it started itself.
 */
#include "platform/process/process.h"
#include "platform/process/procscan.h"

#include "imagecopy.h"
#include "testfolder.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(ImageName, MatchesLikeWindowsModuleNames)
{
    struct Case {
        const char* path;
        const char16_t* wanted;
        bool match;
    };
    // Only the last path component is compared, without regard to case and with a trailing ".exe"
    // dropped. "/opt/x/winword" therefore matches "WINWORD.EXE", because both reduce to winword,
    // while "WINWORD.EXE.bak" keeps ".bak" and fails. An empty path never matches.
    const Case cases[] = {
        {"/opt/x/WINWORD.EXE", u"WINWORD.EXE", true},
        {"/opt/x/WINWORD.EXE", u"winword.exe", true},
        {"/opt/x/winword", u"WINWORD.EXE", true},  // a trailing ".exe" is ignored on either side
        {"/opt/x/WINWORD.EXE", u"winword", true},
        {"/opt/x/WINWORD.EXE", u"WORD.EXE", false}, // whole base names only
        {"/opt/x/WINWORD.EXE.bak", u"WINWORD.EXE", false},
        {"/opt/WINWORD.EXE/sleep", u"WINWORD.EXE", false}, // a folder's name is not the image
        {"", u"WINWORD.EXE", false},                 // unreadable image
        {"/opt/x/.exe", u".exe", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imageNameMatches(c.path, c.wanted), c.match) << c.path;
}

class ProcessByName : public ::testing::Test {
protected:
    ProcessHandle startCopy(const char* original, const std::string& imageName, std::vector<std::string> args)
    {
        // The copy is made inside folder_, so it is deleted when the fixture's TestFolder goes
        // away after the test.
        return startImageCopy(folder_, original, imageName, std::move(args));
    }

    TestFolder folder_;
};

TEST_F(ProcessByName, FindsAndKillsOurProcess)
{
    ProcessHandle word = startCopy("/bin/sleep", "WINWORD.EXE", {"30"});
    ASSERT_TRUE(word);
    const pid_t pid = static_cast<pid_t>(GetProcessId(word.get()));
    // The scan finds the pid under a lower-case name without ".exe", while the kill below uses the
    // upper-case full name.
    EXPECT_EQ(findProcessesByName(u"winword"), std::vector<pid_t>{pid});

    const KillOutcome outcome = killProcessesByName(u"WINWORD.EXE");
    EXPECT_EQ(outcome.matched, 1);
    EXPECT_EQ(outcome.killed, 1);
    ASSERT_EQ(waitForProcess(word.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(word.get(), &code);
    // The kill uses SIGKILL, so the layer reports 128 + 9.
    EXPECT_EQ(code, 128u + 9);

    setLastError(0);
    // Once the child is reaped nothing matches, and the empty result also sets FileNotFound.
    EXPECT_EQ(killProcessesByName(u"WINWORD.EXE").matched, 0);
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
}

TEST_F(ProcessByName, FirstOrAll)
{
    const std::string image = folder_ / "EXCEL.EXE";
    std::filesystem::copy_file("/bin/sleep", image);
    std::vector<ProcessHandle> excel;
    for (int i = 0; i < 3; ++i) {
        PROCESS_INFORMATION info;
        // All three processes share one copied file, so they are started directly instead of
        // through startCopy, which makes its own copy.
        ASSERT_TRUE(createProcess({image, "30"}, {}, &info));
        excel.emplace_back(info.hProcess);
    }
    // By default the kill stops after one match; passing true kills the two that are left. The
    // waits confirm that all three ended.
    EXPECT_EQ(killProcessesByName(u"excel.exe").killed, 1);
    EXPECT_EQ(killProcessesByName(u"excel.exe", true).killed, 2);
    for (ProcessHandle& process : excel)
        EXPECT_EQ(waitForProcess(process.get(), 10000), WAIT_OBJECT_0);
}

TEST_F(ProcessByName, ZombieIsNotMatched)
{
    // /bin/true exits at once. Because it is not waited for, it stays a zombie, and the loop polls
    // every 10 ms, for at most 10 s, until its entry says so.
    ProcessHandle zombie = startCopy("/bin/true", "ZOMBIE.EXE", {});
    ASSERT_TRUE(zombie);
    const pid_t pid = static_cast<pid_t>(GetProcessId(zombie.get()));
    // Not waited for: once it exits it stays a zombie until we collect it.
    ProcessEntry entry;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readProcessEntry(pid, entry) && !entry.zombie && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(readProcessEntry(pid, entry));
    ASSERT_TRUE(entry.zombie);
    EXPECT_TRUE(findProcessesByName(u"ZOMBIE.EXE").empty());
    EXPECT_EQ(killProcessesByName(u"ZOMBIE.EXE").matched, 0);
    // Only this wait reaps the zombie, which shows the scan left it alone.
    EXPECT_EQ(waitForProcess(zombie.get(), 0), WAIT_OBJECT_0);
}

TEST_F(ProcessByName, OnlyTheGivenOwnersProcesses)
{
    ProcessHandle mine = startCopy("/bin/sleep", "OWNED.EXE", {"30"});
    ASSERT_TRUE(mine);
    EXPECT_EQ(findProcessesByName(u"OWNED.EXE").size(), 1u);
    // getuid() + 1 is a uid other than ours, so our own copy must not match.
    EXPECT_TRUE(findProcessesByName(u"OWNED.EXE", getuid() + 1).empty());
    TerminateProcess(mine.get(), 1);

    // When pid 1 belongs to someone else it is never a candidate, whatever its name.
    ProcessEntry init;
    if (readProcessEntry(1, init) && init.realUid != getuid()) {
        // The name searched for is pid 1's image base name, or "init" when its image path is
        // empty. Widening byte by byte is enough for such names.
        const std::string name = init.imagePath.empty() ? "init" : init.imagePath.substr(init.imagePath.rfind('/') + 1);
        for (pid_t pid : findProcessesByName(std::u16string(name.begin(), name.end())))
            EXPECT_NE(pid, 1);
    }
}

TEST(ProcessByNameArguments, EmptyNameIsRefused)
{
    setLastError(0);
    // An empty name is refused up front with InvalidParameter, and nothing matches.
    EXPECT_EQ(killProcessesByName(u"").matched, 0);
    EXPECT_EQ(getLastError(), winerr::InvalidParameter);
}

} // namespace
