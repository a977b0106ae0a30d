// The converter inside a test program: its page setups, the checks and the hand-shake of convert
// against the printing-tool stand-in (copied beside the "program" as vanecaster), and print jobs
// bracketed by printJobStart and printJobEnd on the driver stand-in.
#include "server/converter.h"
#include "server/converterclass.h"

#include "minimalpdf.h"
#include "printjob/printdoc.h"
#include "printjob/printers.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"

#include "base/caller.h"
#include "support/testcaller.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ravenhost::Cconverter;

// The product printer's name in UTF-16, the form in which printerName and currentDefaultPrinter
// answer, so the two can be compared directly.
const std::u16string kProduct(kProductPrinterName);

// The lines of the stand-in's log for its last run (after the last "pid=" line).
std::vector<std::string> lastRun(const std::string& log)
{
    // The "pid=" line that starts a run is kept as element 0, not dropped: for a log "pid=1,
    // argv[0]=a, pid=2, argv[0]=b" the answer is {"pid=2", "argv[0]=b"}. Later tests rely on this
    // when they read the group from run.front() and argv[0] from run.begin() + 1.
    std::vector<std::string> lines;
    std::istringstream in(readText(log));
    for (std::string line; std::getline(in, line);) {
        // Each "pid=" line begins a new run, so whatever an earlier run logged is thrown away
        // before that line is pushed.
        if (line.starts_with("pid="))
            lines.clear();
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    // Matches whole lines only, so "argv[5]=1" does not match a line such as "argv[5]=10".
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Converter : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        // Gives print jobs enough time to finish. Tests that want printJobEnd to time out quickly
        // lower this value to 200.
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 20000);
        fs::create_directories(path("bin"));
        // The copy carries the tool's name because convert starts the program of that name from
        // the program folder, and argv[0] is checked against this path.
        fs::copy_file(RQVANESTUB_PATH, path("bin/vanecaster"));
        ravenhost::setProgramFolderForTest(toWide(path("bin")));
        // Clears what an earlier test published, so the first reads of a new object answer the
        // unpublished zeros.
        ravenhost::forgetPublishedPageSetupForTest();
        input_ = path("Quarterly report.pdf");
        // An input that exists and is absolute, so a convert that uses it gets past every input
        // check and reaches the child.
        writeText(input_, minimalPdf(u"Quarterly report", 210, 297));
    }
    void TearDown() override { ravenhost::setProgramFolderForTest(u""); }

    std::string log() const { return path("stub.log"); }
    std::string message(const Cconverter& converter) const { return toNarrow(converter.getErrorMessage()); }

    std::string input_;
    ScopedEnv stubLog_{"RQ_VANESTUB_LOG", path("stub.log").c_str()};
    ScopedEnv act_{"RQ_VANESTUB_ACT", nullptr};
};

TEST_F(Converter, PageSetupsArePerObjectAndPublishedProcessWide)
{
    Cconverter first;
    // Nothing published yet.
    EXPECT_EQ(first.marginLeft(), 0);
    EXPECT_EQ(first.scriptEnabled(), 0);
    // The value goes into this object's own setup only; reads keep showing the published setup
    // until makePageSetupCurrent.
    first.setMarginTop(12);
    EXPECT_EQ(first.marginTop(), 0) << "a write changes the object's own setup only";
    first.makePageSetupCurrent();
    EXPECT_EQ(first.marginTop(), 12);
    // The left margin was never set on this object, yet publishing gives it 5, which is the value
    // unset margins take.
    EXPECT_EQ(first.marginLeft(), 5);
    EXPECT_EQ(first.scriptEnabled(), -1);
    EXPECT_EQ(first.printerName(), kProduct) << "an empty printer name becomes the product printer";
    EXPECT_EQ(first.pageWidth(), 210);
    EXPECT_EQ(first.pageHeight(), 297);

    Cconverter second;
    // The second object never published anything; it reads the first object's setup because reads
    // look at what is published process-wide.
    EXPECT_EQ(second.marginTop(), 12) << "reads give the current setup, whoever published it";
    // Publishing 1 shows that any value other than -1 reads back as off, and that first's reads
    // follow what second published.
    second.setScriptEnabled(1);
    second.makePageSetupCurrent();
    EXPECT_EQ(first.scriptEnabled(), 0) << "only -1 turns scripts on";
    second.setScriptEnabled(-1);
    // A printer that cannot be found still publishes, but the page width and height then read -1
    // where the product printer gave 210 by 297.
    second.setPrinterName(u"No such printer");
    second.makePageSetupCurrent();
    EXPECT_EQ(first.scriptEnabled(), -1);
    EXPECT_EQ(first.pageWidth(), -1);
    EXPECT_EQ(first.pageHeight(), -1);
}

TEST_F(Converter, InputsAreCheckedBeforeAnyChildStarts)
{
    struct Case {
        std::u16string input;
        std::u16string output;
        std::string text;
    };
    // The checks run in order: empty input, empty output, an input name too short ("a.b" has three
    // characters, and this is checked before existence), a missing file, then absolute paths. Web
    // input skips the existence check, so only its relative output fails.
    const Case cases[] = {
        {u"", u"out.pdf", "Error: converter line 163 - Error, no input file specified"},
        {u"in.pdf", u"", "Error: converter line 169 - Error, no output file specified"},
        {u"a.b", u"out.pdf", "Error: converter line 178 - input file name too short"},
        {u"/no/such/folder/in.pdf", u"out.pdf", "Error: converter line 189 - File does not exist [/no/such/folder/in.pdf]\n"},
        {u"C:\\in\\missing.pdf", u"out.pdf", "Error: converter line 189 - File does not exist [C:\\in\\missing.pdf]\n"},
        // A relative path would be taken from the server's current folder, which is not the caller's.
        {u"notes.txt", toWide(path("out.pdf")), "Error: converter line 191 - The path must be absolute [notes.txt]"},
        {u"page.html", toWide(path("out.pdf")), "Error: converter line 191 - The path must be absolute [page.html]"},
        {u"mailto:someone", toWide(path("out.pdf")), "Error: converter line 191 - The path must be absolute [mailto:someone]"},
        {toWide(input_), u"out.pdf", "Error: converter line 191 - The path must be absolute [out.pdf]"},
        {toWide(input_), u"C:\\out\\x.pdf", "Error: converter line 191 - The path must be absolute [C:\\out\\x.pdf]"},
        {u"http://example.invalid/page", u"sub/web.pdf", "Error: converter line 191 - The path must be absolute [sub/web.pdf]"},
    };
    for (const Case& c : cases) {
        // Seeds a stale ToPdfError before each case, to show that convert deletes it even when it
        // fails on its first check.
        setUserString(u"Software\\Ravenquill", u"ToPdfError", u"left over");
        Cconverter converter;
        // convert answers 0 on every failure and 1 on success.
        EXPECT_EQ(converter.convert(c.input, c.output, 0), 0) << c.text;
        // A failed look-up adds the system's text for its error.
        EXPECT_TRUE(message(converter).starts_with(c.text)) << message(converter);
        EXPECT_FALSE(userString(u"Software\\Ravenquill", u"ToPdfError")) << "deleted at the start: " << c.text;
    }
    // Only the child writes the log, so a missing log means no case started it.
    EXPECT_FALSE(fs::exists(log())) << "no child was started";
}

TEST_F(Converter, TheChildGetsItsArgumentsAsTheyAre)
{
    // Quotes and spaces can neither split an argument nor add one.
    const std::string input = path("my \"quoted\" file.pdf");
    // The folder name has a space and the file names hold quotes, so a command line built by
    // joining and quoting would split these or add arguments.
    fs::create_directories(path("out dir"));
    const std::string output = path("out dir/\"x\" y.pdf");
    fs::copy_file(input_, input);
    Cconverter converter;
    // 1 means success. The default act writes the output, which the next line checks.
    ASSERT_EQ(converter.convert(toWide(input), toWide(output), 0), 1) << message(converter);
    EXPECT_TRUE(fs::exists(output));
    const auto run = lastRun(log());
    const std::vector<std::string> expected = {"argv[0]=" + path("bin/vanecaster"), "argv[1]=" + input,
                                               "argv[2]=" + output, "argv[3]=Hollowel Ravenquill",
                                               "argv[4]=/PostProcessing", "argv[5]=0"};
    // At least the pid line and the six argv lines must be there before the slice [1, 7) can be
    // taken as argv[0] to argv[5].
    ASSERT_GE(run.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(run.begin() + 1, run.begin() + 7), expected);
    // The count fixes the shape of the whole run: one pid line, six argv lines, nine more lines
    // and one last line. Any extra argv line would change it.
    EXPECT_EQ(run.size(), 1 + 6 + 9 + 1u) << "no seventh argument";
    EXPECT_TRUE(contains(run, "pageSetup_orientation absent")) << "no page setup for a file that is not web input";
}

TEST_F(Converter, WebInputGetsThePageSetupValuesInOrder)
{
    // The "http" prefix and the .htm/.html extensions are matched without regard to case.
    EXPECT_TRUE(ravenhost::isWebInput(u"HTTP://host/x"));
    EXPECT_TRUE(ravenhost::isWebInput(u"a.HTM"));
    EXPECT_TRUE(ravenhost::isWebInput(u"a.html"));
    EXPECT_FALSE(ravenhost::isWebInput(u"file:/x")) << "seven characters are no URL";
    EXPECT_FALSE(ravenhost::isWebInput(u"report.pdf"));

    ScopedEnv act("RQ_VANESTUB_ACT", "nofile");
    Cconverter converter;
    converter.setPageOrientation(u"landscape");
    converter.setHeader(u"Head");
    converter.setMarginLeft(11);
    converter.setMarginBottom(14);
    // With post-processing the file goes to the viewer, so a missing output file is no failure.
    ASSERT_EQ(converter.convert(u"http://example.invalid/page", toWide(path("web.pdf")), 1), 1) << message(converter);
    const auto run = lastRun(log());
    // The margins that were not set arrive as 5, the footer that was not set arrives empty, and
    // the page size is the product printer's 210 by 297.
    for (const char* line : {"argv[5]=1", "pageSetup_orientation=landscape", "pageSetup_header=Head",
                             "pageSetup_footer=", "pageSetup_marginLeft=11", "pageSetup_marginRight=5",
                             "pageSetup_marginTop=5", "pageSetup_marginBottom=14", "pageSetup_pageWidth=210",
                             "pageSetup_pageHeight=297"})
        EXPECT_TRUE(contains(run, line)) << line;
}

// The tool gets "/Script 0" for a page whose scripts this object switched off; with scripts on it
// gets no switch, so that a printer key's "ToPdfScript" 0 still holds.
TEST_F(Converter, ScriptsSwitchedOffReachTheTool)
{
    // With no output file and post-processing 1, every case can succeed, so the only thing that
    // differs between them is the extra arguments.
    ScopedEnv act("RQ_VANESTUB_ACT", "nofile");
    struct Case {
        const char* what;
        int16_t scriptEnabled;
        std::u16string input;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"on", -1, u"http://example.invalid/page", {}},
        {"off", 0, u"http://example.invalid/page", {"argv[6]=/Script", "argv[7]=0"}},
        {"1 is off", 1, u"file:///pages/page.htm", {"argv[6]=/Script", "argv[7]=0"}},
        {"not web input", 0, toWide(input_), {}},
    };
    for (const Case& c : cases) {
        Cconverter converter;
        converter.setScriptEnabled(c.scriptEnabled);
        ASSERT_EQ(converter.convert(c.input, toWide(path("scripts.pdf")), 1), 1) << c.what << ": " << message(converter);
        std::vector<std::string> arguments;
        // Only argv[6] to argv[8] are collected, so the check sees the switch and its value and
        // also shows that nothing follows argv[7].
        for (const std::string& line : lastRun(log()))
            if (line.starts_with("argv[6]") || line.starts_with("argv[7]") || line.starts_with("argv[8]"))
                arguments.push_back(line);
        EXPECT_EQ(arguments, c.extra) << c.what;
    }
}

TEST_F(Converter, EveryWayTheChildFailsIsAFailure)
{
    struct Case {
        const char* act;
        int postProcessing;
        std::string text;
    };
    const Case cases[] = {
        {"error:the page could not be loaded", 0, "Error: converter line 242 - the page could not be loaded\n"},
        {"crash", 0, "Error: converter line 244 - Vanecaster ended abnormally (exit code 137)"},
        {"exit:3", 0, "Error: converter line 244 - Vanecaster ended abnormally (exit code 3)"},
        {"nofile", 0, "Error: converter line 246 - Vanecaster reported success but wrote no output file"},
    };
    for (const Case& c : cases) {
        ScopedEnv act("RQ_VANESTUB_ACT", c.act);
        Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(input_), toWide(path("failed.pdf")), c.postProcessing), 0) << c.act;
        EXPECT_TRUE(message(converter).starts_with(c.text)) << c.act << ": " << message(converter);
    }
}

TEST_F(Converter, ATimeOutKillsTheChildsWholeGroup)
{
    // Two bystanders named like the printing tool: one works on another machine root of the same user
    // and must survive; the one on ours is ended after the child's group, as the tool's image.
    fs::create_directories(path("bystanders"));
    // A copy of sleep under the tool's name. It counts as the tool's image to anything that ends
    // processes by name.
    fs::copy_file("/bin/sleep", path("bystanders/vanecaster"));
    ProcessHandle otherMachine;
    {
        // The other root is set only while otherMachine starts, so that process belongs to another
        // machine root; thisMachine, started after the scope ends, shares ours.
        ScopedEnv root("RAVENQUILL_ROOT", path("another root").c_str());
        otherMachine = startProgram({path("bystanders/vanecaster"), "30"});
    }
    ProcessHandle thisMachine = startProgram({path("bystanders/vanecaster"), "30"});
    ASSERT_TRUE(otherMachine && thisMachine);

    // 300 ms is far shorter than the 30000 the "family" act runs, so the conversion must time out.
    ravenhost::setProcessTimeoutMS(300);
    ScopedEnv act("RQ_VANESTUB_ACT", "family:30000");
    Cconverter converter;
    EXPECT_EQ(converter.convert(toWide(input_), toWide(path("late.pdf")), 0), 0);
    const std::string text = message(converter);
    EXPECT_TRUE(text.starts_with("Error: converter line 134 - Process timeout. Terminating command [\"" +
                                 path("bin/vanecaster") + "\" \"" + input_ + "\""))
        << text;
    const auto run = lastRun(log());
    ASSERT_FALSE(run.empty());
    // run.front() is "pid=N"; dropping the first four characters leaves N, which the test uses as
    // the child's process group for pgrep.
    const std::string group = run.front().substr(4);
    // The grandchild was in the group too; nothing of it is left.
    EXPECT_EQ(runToEnd({"pgrep", "-g", group}), 1) << "processes left in group " << group;
    EXPECT_EQ(waitForProcess(thisMachine.get(), 5000), WAIT_OBJECT_0) << "the tool's image on this machine is ended";
    EXPECT_EQ(waitForProcess(otherMachine.get(), 0), WAIT_TIMEOUT) << "another machine's process is left alone";
    // The surviving bystander would otherwise run on for its 30 seconds.
    TerminateProcess(otherMachine.get(), 1);

    // -1 removes the limit: the next run sleeps 400 ms, longer than the 300 ms that failed above,
    // and still succeeds.
    ravenhost::setProcessTimeoutMS(-1);
    ScopedEnv slow("RQ_VANESTUB_ACT", "sleep:400");
    EXPECT_EQ(converter.convert(toWide(input_), toWide(path("patient.pdf")), 0), 1) << "-1 waits without a limit";
}

// For a caller the tool runs as the caller, and a time-out ends the caller's processes of the tool's
// names on the caller's machine, never another user's, even one that names the same machine.
TEST_F(Converter, ACallersTimeOutEndsOnlyTheCallersProcesses)
{
    // Running processes as other accounts and changing owners with lchown both need an effective
    // user id of 0.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting for another account needs root";
    // Two user ids that the test assumes belong to no real account, so that no one else's
    // processes are touched.
    constexpr uid_t kCaller = 4242441;
    constexpr uid_t kStranger = 4242442;
    // The caller's home, the tool and the bystanders lie outside our root, which stays closed to
    // others.
    const SharedTestFolder shared;
    ASSERT_FALSE(shared.path.empty());
    const std::string& homes = shared.path;
    const std::string home = homes + "/caller";
    fs::create_directories(home);
    // The caller must own its home, because the tool runs as the caller and creates its hive under
    // home/.local/share/ravenquill.
    ASSERT_EQ(lchown(home.c_str(), kCaller, kCaller), 0);
    const std::string callerRoot = home + "/.local/share/ravenquill";
    fs::create_directories(homes + "/bin");
    fs::copy_file(RQVANESTUB_PATH, homes + "/bin/vanecaster");
    // The program folder moves to the shared folder, because the tool, running as the caller,
    // could not reach the fixture's bin inside our closed root.
    ravenhost::setProgramFolderForTest(toWide(homes + "/bin"));
    const std::string callersInput = home + "/report.pdf";
    fs::copy_file(input_, callersInput);
    fs::create_directories(homes + "/bystanders");
    fs::copy_file("/bin/sleep", homes + "/bystanders/vanecaster");
    auto bystander = [&](uid_t uid) {
        ProcessStart start;
        // Both bystanders get the caller's root, so the stranger's process names the same machine
        // and differs only in its user.
        start.account = ProcessAccount{uid, uid, {uid}, {"RAVENQUILL_ROOT=" + callerRoot}, {}};
        PROCESS_INFORMATION info;
        EXPECT_TRUE(createProcess({homes + "/bystanders/vanecaster", "30"}, start, &info));
        return ProcessHandle(info.hProcess);
    };
    ProcessHandle callers = bystander(kCaller);
    ProcessHandle strangers = bystander(kStranger);
    ASSERT_TRUE(callers && strangers);

    const auto caller = testCaller(kCaller, home);
    {
        ActAsCaller scope(caller);
        ASSERT_TRUE(scope.ok());
        ravenhost::setProcessTimeoutMS(300);
        ScopedEnv act("RQ_VANESTUB_ACT", "family:30000");
        Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(callersInput), toWide(home + "/late.pdf"), 0), 0);
        EXPECT_TRUE(message(converter).starts_with("Error: converter line 134 - Process timeout.")) << message(converter);
        // Puts back a long time-out while still acting as the caller, so later conversions in this
        // process don't inherit 300 ms.
        ravenhost::setProcessTimeoutMS(60000);
    }
    EXPECT_EQ(waitForProcess(callers.get(), 5000), WAIT_OBJECT_0) << "the caller's process of the tool's name is ended";
    EXPECT_EQ(waitForProcess(strangers.get(), 0), WAIT_TIMEOUT) << "another user's process is left alone";
    TerminateProcess(strangers.get(), 1);
    // The tool ran as the caller, in the caller's machine: its hive was made there, as the caller.
    struct stat info {};
    // The hive folder exists and belongs to the caller, which shows the tool ran as the caller in
    // the caller's root.
    ASSERT_EQ(stat(callerRoot.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kCaller);
}

TEST_F(Converter, AConversionPrintsThroughTheWholeChain)
{
    ScopedEnv act("RQ_VANESTUB_ACT", "print");
    Cconverter converter;
    const std::string output = path("printed.pdf");
    ASSERT_EQ(converter.convert(toWide(input_), toWide(output), 0), 1) << message(converter);
    EXPECT_EQ(runToEnd({"qpdf", "--check", output}), 0);
    // The default printer is switched to the product printer only for the job and is put back
    // afterwards.
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(Converter, PrintJobBracketsAndTheirMisuse)
{
    Cconverter converter;
    // Ending a job when none was started fails and sets the error text.
    EXPECT_EQ(converter.printJobEnd(0, 0), 0);
    EXPECT_EQ(message(converter), "Error: converter line 265 - No active printjob\n");

    const std::string output = path("bracketed.pdf");
    // Starting a job makes the product printer the default until printJobEnd.
    ASSERT_EQ(converter.printJobStart(toWide(output), 1), 1);
    EXPECT_EQ(currentDefaultPrinter(), kProduct);
    // A second start, or a convert, would wait for the semaphore this very job holds.
    EXPECT_EQ(converter.printJobStart(toWide(path("again.pdf")), 0), 0);
    EXPECT_TRUE(message(converter).find("already open") != std::string::npos) << message(converter);
    EXPECT_EQ(converter.convert(toWide(input_), toWide(path("x.pdf")), 0), 0);
    // The peer print tool prints the input to the product printer, as an application would during
    // the bracketed job.
    EXPECT_EQ(runToEnd({RQPRINT_PATH, toNarrow(kProduct), input_}), 0);
    EXPECT_EQ(converter.printJobEnd(1, 0), 1) << message(converter);
    EXPECT_EQ(runToEnd({"qpdf", "--check", output}), 0);
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
    // After the job ends, the flags in the product key are cleared and the one-shot file name is
    // emptied.
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
    EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"");
}

// A printed file that cannot reach the output (its folder is missing) fails the job and is not left in
// the spool folder.
TEST_F(Converter, AJobWhoseFileCannotBeMovedLeavesNoSpoolFile)
{
    Cconverter converter;
    // Starting a job does not check the output folder; the failure comes only when printJobEnd
    // moves the printed file.
    ASSERT_EQ(converter.printJobStart(toWide(path("no such folder/out.pdf")), 0), 1);
    EXPECT_EQ(runToEnd({RQPRINT_PATH, toNarrow(kProduct), input_}), 0);
    EXPECT_EQ(converter.printJobEnd(0, 0), 0);
    EXPECT_TRUE(message(converter).find("CopyFile failed") != std::string::npos) << message(converter);
    std::vector<std::string> left;
    std::error_code ignored;
    // This overload of the iterator takes an error code, so a missing spool folder gives an empty
    // list instead of throwing.
    for (const auto& entry : fs::directory_iterator(path("spool/pdf"), ignored))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(Converter, AnObjectThatGoesWithAnOpenJobReleasesIt)
{
    // A short wait, so that the abandoned job does not hold the test up for long.
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 200);
    ASSERT_TRUE(createPrintSemaphore(u"converterTestSema"));
    {
        Cconverter abandoned;
        // DoPrint at 1 shows the job is armed while the object lives.
        ASSERT_EQ(abandoned.printJobStart(toWide(path("never.pdf")), 0), 1);
        EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 1u);
    }
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u) << "the job is disarmed";
    // The semaphore is free again: this start would otherwise wait for ever.
    Cconverter next;
    std::atomic<bool> started{false};
    // If the destroyed object had kept the semaphore, this start would block and join would never
    // return.
    std::thread starter([&] {
        next.printJobStart(toWide(path("next.pdf")), 0);
        started = true;
    });
    starter.join();
    EXPECT_TRUE(started);
    next.printJobEnd(0, 0);
    closePrintSemaphore();
}

// Each object answers its own last failure through the class: a print job that timed out says so,
// though another object failed after it; an object that never failed answers nothing, whatever the
// process's error log holds.
TEST_F(Converter, EachObjectAnswersItsOwnLastFailure)
{
    // 200 ms makes the printJobEnd below time out quickly, since nothing is ever printed.
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 200);
    auto call = [](const ObjectRef& object, DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        ErrorInfo error;
        EXPECT_EQ(dispatchCall(*object, id, MemberKind::Method, std::move(args), result, error), S_OK) << id;
        return result;
    };
    // Member 4 is getErrorMessage; it answers this object's last failure text.
    auto text = [&](const ObjectRef& object) { return toNarrow(call(object, 4).asBstr()); };
    ObjectRef timedOut = ravenhost::createConverterObject();
    ObjectRef other = ravenhost::createConverterObject();
    ObjectRef idle = ravenhost::createConverterObject();

    const std::string output = path("never printed.pdf");
    // Member 2 is printJobStart, member 3 printJobEnd, and member 1 convert, called with the
    // argument shapes of the member functions.
    ASSERT_EQ(call(timedOut, 2, {Variant(toWide(output)), Variant(int32_t(0))}).asLong(), 1);
    EXPECT_EQ(call(timedOut, 3, {Variant(int32_t(0)), Variant(int32_t(0))}).asLong(), 0) << "nothing was printed";
    // This failure comes after the time-out, from another object, yet it does not replace
    // timedOut's text.
    EXPECT_EQ(call(other, 1, {Variant(u"a.b"), Variant(u"out.pdf"), Variant(int32_t(0))}).asLong(), 0);

    EXPECT_EQ(text(timedOut),
              "Error: converter line 275 - Timed out waiting for the PDF printer to finish the print job [" + output +
                  "]\n");
    EXPECT_EQ(text(other).rfind("Error: converter line 178 - input file name too short", 0), 0u) << text(other);
    EXPECT_EQ(text(idle), "");
    // The time-out ended the job, so a second end finds no active job and its text replaces the
    // time-out's.
    EXPECT_EQ(call(timedOut, 3, {Variant(int32_t(0)), Variant(int32_t(0))}).asLong(), 0);
    EXPECT_EQ(text(timedOut), "Error: converter line 265 - No active printjob\n") << "the latest failure's text";
}

// The automation face of the class: members by their dispatch ids, arguments coerced, the same rules.
TEST_F(Converter, TheInterfaceDispatchesOntoTheConverter)
{
    ObjectRef object = ravenhost::createConverterObject();
    // converterOf gives the Cconverter behind a converter object, and nullptr for a null
    // reference, as checked at the end.
    ASSERT_NE(ravenhost::converterOf(object), nullptr);
    auto call = [&](DISPID id, MemberKind kind, std::vector<Variant> args = {}) {
        Variant result;
        ErrorInfo error;
        EXPECT_EQ(dispatchCall(*object, id, kind, std::move(args), result, error), S_OK) << id;
        return result;
    };
    // Member 10 is marginTop. The put goes to the object's own setup and the get reads the
    // published one, the same split as in the first test.
    call(10, MemberKind::PropertyPut, {Variant(int32_t(12))});
    EXPECT_EQ(call(10, MemberKind::PropertyGet).asLong(), 0) << "marginTop reads the current setup";
    call(16, MemberKind::PropertyPut, {Variant(VarBool{1})});
    // Member 17 is makePageSetupCurrent.
    call(17, MemberKind::Method);
    EXPECT_EQ(call(10, MemberKind::PropertyGet).asLong(), 12);
    // Member 16 is scriptEnabled. A VarBool of 1 is not VARIANT_TRUE, so after publishing it reads
    // false.
    EXPECT_EQ(call(16, MemberKind::PropertyGet).asBool(), VARIANT_FALSE) << "1 is not VARIANT_TRUE";
    call(16, MemberKind::PropertyPut, {Variant(VarBool{VARIANT_TRUE})});
    call(17, MemberKind::Method);
    EXPECT_EQ(call(16, MemberKind::PropertyGet).asBool(), VARIANT_TRUE);
    // Member 12 is printerName. Nothing was set, so it answers the product printer.
    EXPECT_EQ(call(12, MemberKind::PropertyGet).asBstr(), kProduct);
    EXPECT_EQ(call(3, MemberKind::Method, {Variant(int32_t(0)), Variant(int32_t(0))}).asLong(), 0);
    EXPECT_EQ(toNarrow(call(4, MemberKind::Method).asBstr()), "Error: converter line 265 - No active printjob\n");
    EXPECT_EQ(ravenhost::converterOf(nullptr), nullptr);
}

} // namespace
