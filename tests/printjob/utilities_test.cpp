/*
 * Tests for the print-job utilities: error and debug logging into the last error text and the
 * diagnostics file, the error box, running programs, killing processes by image name, and
 * case-blind suffix checks. Each test makes its own TestFolder, and those that check output open a
 * DiagFile on it and compare the lines it reads back. No test depends on another's state.
 */
#include "printjob/utilities.h"

#include "base/winerror.h"
#include "platform/process/process.h"
#include "platform/process/imagecopy.h"
#include "printjob/diagfile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(LogError, WritesSourceLineMessageWithAndWithoutASystemError)
{
    TestFolder folder;
    DiagFile diag(folder);
    // The error-2 case must differ from the unknown-code case, so its system text has to be a real
    // one and not the fallback.
    const std::string sys2 = toNarrow(systemErrorText(2));
    ASSERT_NE(sys2, "Error string not found");
    struct Case {
        const char* path;
        uint32_t error;
        const char16_t* message;
        std::string expected;
    };
    // Only the last path component is kept, whichever separator comes before it: "a\\b/c\\job.cpp"
    // gives "job.cpp". Error 0 adds no Sys Error part, and an unknown code adds the fallback text.
    const Case cases[] = {
        {"c:\\src\\printjob\\job.cpp", 0, u"Printer not found", "Error: job.cpp line 42 - Printer not found\n"},
        {"/work/src/printjob/job.cpp", 0, u"Printer not found", "Error: job.cpp line 42 - Printer not found\n"},
        {"job.cpp", 0, u"Printer not found", "Error: job.cpp line 42 - Printer not found\n"},
        {"a\\b/c\\job.cpp", 2, u"Open failed", "Error: job.cpp line 42 - Open failed. Sys Error: " + sys2 + "\n"},
        {"job.cpp", 0x7FFFFFF0u, u"Odd", "Error: job.cpp line 42 - Odd. Sys Error: Error string not found\n"},
        // A non-ASCII file name in the message keeps every character.
        {"job.cpp", 0, u"Kann \u00DCbersicht-\u65E5\u672C.pdf nicht \u00F6ffnen",
         "Error: job.cpp line 42 - Kann \u00DCbersicht-\u65E5\u672C.pdf nicht \u00F6ffnen\n"},
    };
    for (const Case& c : cases) {
        // The error is set just before each call because logError reads the current last error
        // when it formats the line.
        setLastError(c.error);
        logError(c.path, 42, c.message);
        EXPECT_EQ(lastErrorTextCopy(), c.expected) << c.path;
    }
    // One diagnostics line per case, in case order.
    const std::vector<std::string> lines = diag.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i] + "\n", cases[i].expected); // the channel drops the line break
}

TEST(DebugLog, ReplacesTheTextAndCutsItAt1499BytesOnACharacterBoundary)
{
    TestFolder folder;
    DiagFile diag(folder);
    debugLog("first %d", 1);
    debugLog("second %s", "call");
    EXPECT_EQ(lastErrorTextCopy(), "second call");

    // With "tail" the text is 1503 bytes, so it is cut back to these 1499.
    const std::string fits(1499, 'x');
    debugLog("%s", (fits + "tail").c_str());
    EXPECT_EQ(lastErrorTextCopy(), fits);

    // "é" (two bytes) at bytes 1498-1499 does not fit and is left out whole.
    const std::string almost(1498, 'y');
    // 1498 bytes plus the two-byte "é" make 1500, one too many, so the character is dropped whole
    // and the result stays at 1498 bytes.
    debugLog("%s\u00E9", almost.c_str());
    EXPECT_EQ(lastErrorTextCopy(), almost);
    // The diagnostics line is cut the same way.
    EXPECT_EQ(diag.lines().back(), almost);
}

TEST(DebugLog, ConcurrentWritersLeaveOneWholeValue)
{
    TestFolder folder;
    std::vector<std::string> texts;
    // Lengths run from 100 to 1150 bytes, all under the 1499 limit, so nothing is cut. Because the
    // lengths differ, a mixed or half-written value cannot equal any entry.
    for (int i = 0; i < 8; ++i)
        texts.push_back(std::string(100 + 150 * i, static_cast<char>('a' + i)));
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 300; ++n) {
                debugLog("%s", texts[t].c_str());
                // Another thread may already have replaced the value, so only its wholeness is
                // checked, not that it is this thread's text.
                const std::string seen = lastErrorTextCopy();
                if (std::find(texts.begin(), texts.end(), seen) == texts.end())
                    torn = true;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

TEST(DebugLogW, WritesTextAndSystemTextOnlyWhenItFits)
{
    TestFolder folder;
    DiagFile diag(folder);
    setLastError(2);
    debugLogW("cannot open %s", "\u00C4rger.pdf");
    const std::vector<std::string> lines = diag.lines();
    // The text comes first and the system text for error 2 second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "cannot open \u00C4rger.pdf");
    EXPECT_EQ(lines[1], toNarrow(systemErrorText(2)));

    // 499 units fit with the terminator; 500 do not, and nothing is written.
    debugLogW("%s", std::string(499, 'z').c_str());
    // The 499-unit text added two more lines.
    EXPECT_EQ(diag.lines().size(), 4u);
    debugLogW("%s", std::string(500, 'z').c_str());
    EXPECT_EQ(diag.lines().size(), 4u);
    EXPECT_EQ(lastErrorTextCopy().find('z'), std::string::npos); // debugLogW leaves the text alone
}

TEST(ShowLastErrorBox, ShowsTheSystemTextUnderTheCaption)
{
    TestFolder folder;
    DiagFile diag(folder);
    setLastError(5);
    // The diagnostics file records the box under its own "box" channel as the caption, a colon,
    // then the system text.
    showLastErrorBox(u"Ravenhost \u2013 Fehler", 0x10);
    const std::vector<std::string> boxes = diag.lines("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Ravenhost \u2013 Fehler: " + toNarrow(systemErrorText(5)));
}

TEST(RunProcess, WaitsAndReturnsExitCodes)
{
    TestFolder folder;
    struct Case {
        const char16_t* commandLine;
        DWORD exitCode;
    };
    // The last command has no path and has to be found through PATH. Its sleep shows that the call
    // waits for the end.
    const Case cases[] = {
        {u"/bin/true", 0},
        {u"/bin/sh -c \"exit 3\"", 3},
        {u"sh -c \"sleep 0.2; exit 250\"", 250}, // found in PATH; the wait lasts until the end
    };
    for (const Case& c : cases) {
        // A value the programs never return, so an exit code that was never written shows up as a
        // failure.
        DWORD code = 12345;
        EXPECT_TRUE(runProcess(c.commandLine, nullptr, true, &code, 0));
        EXPECT_EQ(code, c.exitCode) << toNarrow(c.commandLine);
    }
    // Waiting without wanting the code.
    EXPECT_TRUE(runProcess(u"/bin/true", nullptr, true, nullptr, 11));
}

TEST(RunProcess, RunsInTheGivenFolderAndDoesNotWaitUnlessAsked)
{
    TestFolder folder;
    // A space and non-ASCII letters check that the working folder reaches the child unchanged.
    const std::u16string dir = toWide(folder / "f\u00FCr \u00E4lle");
    std::filesystem::create_directory(toNarrow(dir));
    DWORD code = 1;
    ASSERT_TRUE(runProcess(u"/bin/sh -c \"pwd > out.txt\"", dir.c_str(), true, &code, 0));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(readText(toNarrow(dir) + "/out.txt"), toNarrow(dir) + "\n");

    const auto start = std::chrono::steady_clock::now();
    DWORD untouched = 77;
    // Without waiting, the call must return well before the 2-second sleep ends and must leave the
    // exit code untouched.
    EXPECT_TRUE(runProcess(u"/bin/sleep 2", nullptr, false, &untouched, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(untouched, 77u);
}

TEST(RunProcess, FailureIsReportedWithCodeAndCommandLine)
{
    TestFolder folder;
    DiagFile diag(folder);
    // A missing program followed by an argument. The report has to show error 2 and the whole
    // command line, argument included.
    const std::u16string missing = toWide(folder / "n\u00F6ne") + u" --flag";
    EXPECT_FALSE(runProcess(missing, nullptr, true, nullptr, 0));
    const std::vector<std::string> lines = diag.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CreateProcess failed [2].  Cmd Line : " + toNarrow(missing));
}

class KillByName : public ::testing::Test {
protected:
    // Runs a copy of the program under the given image name, so that killProcessByName can find it
    // by that name.
    ProcessHandle startCopy(const char* original, const std::string& imageName, std::vector<std::string> args)
    {
        return startImageCopy(folder_, original, imageName, std::move(args));
    }

    TestFolder folder_;
};

TEST_F(KillByName, FindsAndKillsTheProcessAndReportsTheCodes)
{
    ProcessHandle word = startCopy("/bin/sleep", "WINWORD.EXE", {"30"});
    ASSERT_TRUE(word);
    // The name is matched without regard to case.
    EXPECT_EQ(killProcessByName(u"winword.exe"), killcode::Terminated);
    // Waits for the end so the first case below finds no such process.
    ASSERT_EQ(waitForProcess(word.get(), 10000), WAIT_OBJECT_0);

    struct Case {
        std::u16string name;
        int code;
    };
    // Names of up to 259 units are searched for. An empty name, or one of 260 units or more, is
    // refused as BadName without a search.
    const Case cases[] = {
        {u"WINWORD.EXE", killcode::NoSuchProcess}, // already ended
        {u"", killcode::BadName},
        {std::u16string(259, u'A'), killcode::NoSuchProcess}, // still searched for
        {std::u16string(260, u'A'), killcode::BadName},
        {std::u16string(4000, u'A'), killcode::BadName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(killProcessByName(c.name), c.code) << c.name.size();
}

TEST_F(KillByName, ZombieIsNotMatched)
{
    ProcessHandle zombie = startCopy("/bin/true", "ZOMBIE.EXE", {});
    ASSERT_TRUE(zombie);
    const pid_t pid = static_cast<pid_t>(GetProcessId(zombie.get()));
    // Not waited for: once it has exited it stays a zombie until its handle collects it.
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    // The child is polled for up to 10 seconds until its stat line shows state Z.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readText(stat).find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(readText(stat).find(") Z "), std::string::npos);
    // A process that has exited but is not yet collected does not count as running.
    EXPECT_EQ(killProcessByName(u"ZOMBIE.EXE"), killcode::NoSuchProcess);
}

TEST(EndsWithNoCase, Cases)
{
    struct Case {
        const char16_t* text;
        const char16_t* suffix;
        bool result;
    };
    // An empty suffix matches any text. Non-ASCII letters are folded by case pairs, while the ÷
    // and × signs are not folded.
    const Case cases[] = {
        {u"Report.PDF", u".pdf", true},
        {u".PDF", u".pdf", true}, // equal apart from case
        {u"Report.pdf", u"", true},
        {u"", u"", true},
        {u"pdf", u".pdf", false}, // shorter than the suffix
        {u"Report.pdfx", u".pdf", false},
        {u"\u00C4RGER.DOC", u"\u00E4rger.doc", true},
        {u"a.p\u00F7f", u"a.p\u00D7f", false}, // division and multiplication signs are not a letter pair
    };
    for (const Case& c : cases)
        EXPECT_EQ(endsWithNoCase(std::u16string_view(c.text), std::u16string_view(c.suffix)), c.result)
            << toNarrow(c.text) << " / " << toNarrow(c.suffix);
    // The narrow overload works on UTF-8, so "ÉPS" matches "éps" even after the two-byte "ß".
    EXPECT_TRUE(endsWithNoCase(std::string_view("Stra\u00DFe.\u00C9PS"), std::string_view("\u00E9ps")));
    // Plain "e" does not match "é".
    EXPECT_FALSE(endsWithNoCase(std::string_view("x.eps"), std::string_view("\u00E9ps")));
}

} // namespace
