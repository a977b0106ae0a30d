// Print jobs from end to end on a machine of the test's own: a job armed with an output path, a
// document printed to the product printer through the print command, the driver stand-in's file and
// finish event, the wait, and the post-processing.
#include "printjob/printdoc.h"

#include "minimalpdf.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const std::u16string kProduct(kProductPrinterName);

bool qpdfCheck(const std::string& file) { return runToEnd({"qpdf", "--check", file}) == 0; }

struct JobOutcome {
    bool waited = false;
    bool processed = false;
};

class EndToEnd : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 20000);
        fs::create_directories(path("out"));
        input_ = path("Quarterly report.pdf");
        writeText(input_, minimalPdf(u"Quarterly report", 210, 297));
    }

    // What a client does between printJobStart and printJobEnd (set the default printer, restore it,
    // post-process), printing `file` through the print command in between.
    // With `onDefault` the print command is given no printer and prints where the shell's print
    // verb would: on the default printer, which the job has made the product printer.
    JobOutcome runJob(const std::string& file, const std::string& output, bool viewer, bool onDefault = false)
    {
        JobOutcome outcome;
        PrintDoc job;
        job.setPrinterName(kProduct);
        job.setOutputPath(toWide(output));
        EXPECT_TRUE(job.makePrinterDefault(job.printerName()));
        job.armJob();
        EXPECT_TRUE(job.createFinishPrintEvent());
        EXPECT_EQ(currentDefaultPrinter(), kProduct);
        ProcessHandle print = onDefault ? startProgram({RQPRINT_PATH, file})
                                        : startProgram({RQPRINT_PATH, std::string(toNarrow(kProduct)), file});
        EXPECT_NE(print, nullptr);
        outcome.waited = job.waitForPrintingToComplete();
        if (outcome.waited) {
            job.restoreDefaultPrinter();
            outcome.processed = job.postProcess(viewer, toWide(output));
        }
        job.disarmJob();
        waitForProcess(print.get(), INFINITE);
        return outcome;
    }

    void expectDisarmed()
    {
        EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
        EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"");
        EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    }

    std::string input_;
};

TEST_F(EndToEnd, APdfPrintedThroughThePrintCommandArrivesAtTheOutputPath)
{
    const std::string output = path("out/report \u00FC.pdf");
    const JobOutcome outcome = runJob(input_, output, false);
    EXPECT_TRUE(outcome.waited);
    EXPECT_TRUE(outcome.processed) << lastErrorTextCopy();
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(readText(output), readText(input_)) << "a PDF job is kept byte for byte";
    EXPECT_TRUE(qpdfCheck(output));
    expectDisarmed();
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
    EXPECT_TRUE(fs::is_empty(path("spool/pdf"))) << "the driver's file was moved, not copied";
}

TEST_F(EndToEnd, ThePrintVerbsRoutePrintsOnTheDefaultPrinter)
{
    const std::string output = path("out/shell.pdf");
    const JobOutcome outcome = runJob(input_, output, false, true);
    EXPECT_TRUE(outcome.waited);
    EXPECT_TRUE(outcome.processed) << lastErrorTextCopy();
    EXPECT_EQ(readText(output), readText(input_));
    expectDisarmed();
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(EndToEnd, TheViewerRouteSavesTheFileToo)
{
    const std::string output = path("out/viewed.pdf");
    const JobOutcome outcome = runJob(input_, output, true);
    EXPECT_TRUE(outcome.waited);
    EXPECT_TRUE(outcome.processed) << lastErrorTextCopy();
    EXPECT_EQ(readText(output), readText(input_));
    EXPECT_TRUE(qpdfCheck(output));
    expectDisarmed();
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(EndToEnd, AnythingElseBecomesAOnePagePdfNamingTheDocument)
{
    const std::string text = path("notes (draft) \u00E9t\u00E9.txt");
    writeText(text, "plain text, not a PDF\n");
    const std::string output = path("out/notes.pdf");
    const JobOutcome outcome = runJob(text, output, false);
    ASSERT_TRUE(outcome.processed) << lastErrorTextCopy();
    EXPECT_TRUE(qpdfCheck(output));
    EXPECT_EQ(runToEnd({"sh", "-c", "test \"$(qpdf --show-npages '" + output + "')\" = 1"}), 0);
    EXPECT_NE(readText(output).find("(notes \\(draft\\) \\351t\\351.txt)"), std::string::npos);
}

// The failures a job meets, made with the driver stand-in's knobs.
struct FailureCase {
    const char* name;
    const char* knob; // null: none
    std::string value;
    bool outputExists;
    bool waited;
    bool processed;
    const char* message;
};

class Failures : public EndToEnd {
protected:
    void check(const FailureCase& c)
    {
        SCOPED_TRACE(c.name);
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", c.waited ? 20000 : 200);
        std::optional<ScopedEnv> knob;
        if (c.knob)
            knob.emplace(c.knob, c.value.c_str());
        const std::string output = path(std::string("out/") + c.name + ".pdf");
        if (c.outputExists)
            writeText(output, "an older file");
        debugLog("%s", "-");
        const JobOutcome outcome = runJob(input_, output, false);
        EXPECT_EQ(outcome.waited, c.waited);
        EXPECT_EQ(outcome.processed, c.processed);
        if (c.message) {
            EXPECT_NE(lastErrorTextCopy().find(c.message), std::string::npos) << lastErrorTextCopy();
        }
        if (c.processed) {
            EXPECT_EQ(readText(output), readText(input_));
            EXPECT_TRUE(qpdfCheck(output));
        } else {
            EXPECT_EQ(fs::exists(output), c.outputExists);
        }
        expectDisarmed();
        // A job that timed out leaves the default printer as it was switched (the caller only disarms).
        EXPECT_EQ(currentDefaultPrinter(), c.waited ? u"Office Laser" : kProduct);
        ASSERT_TRUE(SetDefaultPrinterW(u"Office Laser"));
    }
};

TEST_F(Failures, Table)
{
    const FailureCase cases[] = {
        {"driver too slow", "RQ_PDFDRIVER_DELAY_MS", "1500", false, false, false, nullptr},
        {"no signal", "RQ_PDFDRIVER_NO_SIGNAL", "1", false, false, false, nullptr},
        {"no lastfile", "RQ_PDFDRIVER_NO_LASTFILE", "1", false, true, false, "docpath not in registry"},
        // Moving onto an existing file is refused; the copy replaces it.
        {"output exists", nullptr, "", true, true, true, nullptr},
    };
    for (const FailureCase& c : cases)
        check(c);
}

TEST_F(Failures, LastfileOnAnotherFileSystemIsMoved)
{
    struct stat here{};
    struct stat shm{};
    if (stat(folder_.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/rqpdf.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string otherFs = pattern;
    check({"another file system", "RQ_PDFDRIVER_OUTPUT_DIR", otherFs, false, true, true, nullptr});
    EXPECT_TRUE(fs::is_empty(otherFs)) << "the driver's file was moved away";
    fs::remove_all(otherFs);
}

TEST_F(EndToEnd, ALateSignalOfATimedOutJobDoesNotCompleteTheNextJob)
{
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 100);
    ProcessHandle late;
    {
        ScopedEnv slow("RQ_PDFDRIVER_DELAY_MS", "600");
        PrintDoc job;
        job.setPrinterName(kProduct);
        job.setOutputPath(toWide(path("out/first.pdf")));
        job.armJob();
        ASSERT_TRUE(job.createFinishPrintEvent());
        late = startProgram({RQPRINT_PATH, std::string(toNarrow(kProduct)), input_});
        ASSERT_NE(late, nullptr);
        EXPECT_FALSE(job.waitForPrintingToComplete());
        job.disarmJob();
    }
    // The driver finishes the first job and signals after the job has given up.
    waitForProcess(late.get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(late.get(), &code);
    EXPECT_EQ(code, 0u);

    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 300);
    PrintDoc next;
    next.setPrinterName(kProduct);
    next.setOutputPath(toWide(path("out/second.pdf")));
    next.armJob();
    ASSERT_TRUE(next.createFinishPrintEvent());
    EXPECT_FALSE(next.waitForPrintingToComplete()) << "completed by the first job's signal";
    // Nor does the first job's file pass for the second's.
    EXPECT_FALSE(next.postProcess(false, toWide(path("out/second.pdf"))));
    EXPECT_FALSE(fs::exists(path("out/second.pdf")));
    next.disarmJob();
}

// A driver that finishes after its job gave up, while the next job waits: the next job gets its own
// document, never the late one's. The late driver discards its file; one that knows nothing of job
// tokens records and signals it, and the waiting job passes over that signal.
TEST_F(EndToEnd, ALateDriverDoesNotHandItsDocumentToTheNextJob)
{
    const std::string firstInput = path("first job.pdf");
    writeText(firstInput, minimalPdf(u"First job", 100, 100));
    for (const bool lateDriverKnowsTokens : {true, false}) {
        SCOPED_TRACE(lateDriverKnowsTokens ? "late driver discards its file" : "late driver signals");
        ProcessHandle firstDriver;
        {
            setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 200);
            ScopedEnv slow("RQ_PDFDRIVER_DELAY_MS", "1000");
            ScopedEnv tokens("RQ_PDFDRIVER_NO_TOKEN", lateDriverKnowsTokens ? nullptr : "1");
            PrintDoc job;
            job.setPrinterName(kProduct);
            job.setOutputPath(toWide(path("out/first.pdf")));
            job.armJob();
            ASSERT_TRUE(job.createFinishPrintEvent());
            firstDriver = startProgram({RQPRINT_PATH, std::string(toNarrow(kProduct)), firstInput});
            ASSERT_NE(firstDriver, nullptr);
            EXPECT_FALSE(job.waitForPrintingToComplete());
            job.disarmJob();
        }

        // The second job's driver ends well after the first one's.
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 20000);
        ScopedEnv slower("RQ_PDFDRIVER_DELAY_MS", "2000");
        const std::string output = path("out/second.pdf");
        const JobOutcome outcome = runJob(input_, output, false);
        waitForProcess(firstDriver.get(), INFINITE);
        EXPECT_TRUE(outcome.waited);
        EXPECT_TRUE(outcome.processed) << lastErrorTextCopy();
        EXPECT_EQ(readText(output), readText(input_)) << "the second job got the first job's document";
        EXPECT_FALSE(fs::exists(path("out/first.pdf")));
        if (lateDriverKnowsTokens) {
            EXPECT_TRUE(fs::is_empty(path("spool/pdf"))) << "a driver's file was left behind";
        }
        fs::remove_all(path("spool/pdf"));
        fs::remove(output);
    }
}

} // namespace

namespace {

// The driver writes its file where it is told; in a shared folder another user may plant links at
// the names it will use (a document name and a pid are easy to guess). A link nobody we trust owns is
// not followed: the driver fails, and the file the links name keeps its bytes and mode.
TEST_F(EndToEnd, TheDriverDoesNotWriteThroughALinkPlantedInASharedFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's links";
    const uid_t nobody = 65534;
    std::string drop = "/tmp/rqdrop.XXXXXX";
    ASSERT_NE(mkdtemp(drop.data()), nullptr);
    ASSERT_EQ(chmod(drop.c_str(), 01777), 0);
    struct Remove {
        std::string path;
        ~Remove() { fs::remove_all(path); }
    } removeDrop{drop};
    const std::string victim = path("victim");
    writeText(victim, "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

    // Links at the names of the next few thousand processes.
    const int lastPid = std::stoi(readText("/proc/sys/kernel/ns_last_pid"));
    const int first = lastPid + 1;
    const int last = lastPid + 3000;
    for (int pid = first; pid <= last; ++pid) {
        const std::string link = drop + "/planted-" + std::to_string(pid) + ".pdf";
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), nobody, nobody), 0);
    }
    const std::string driver = (fs::path(RQPRINT_PATH).parent_path() / "rqpdfdriver").string();
    ScopedEnv output("RQ_PDFDRIVER_OUTPUT_DIR", drop.c_str());
    ScopedEnv noToken("RQ_PDFDRIVER_NO_TOKEN", "1");
    ProcessHandle run = startProgram({driver, toNarrow(kProduct), "RQPDF:", "planted", input_});
    ASSERT_NE(run, nullptr);
    const int pid = int(GetProcessId(run.get()));
    ASSERT_EQ(waitForProcess(run.get(), 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(pid >= first && pid <= last) << "the driver's pid " << pid << " fell outside the planted names";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(run.get(), &code));
    EXPECT_EQ(code, 1u) << "the driver wrote through a planted link";
    EXPECT_EQ(readText(victim), "precious");
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
}

} // namespace
