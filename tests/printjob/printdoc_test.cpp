#include "printjob/printdoc.h"

#include "platform/msgloop/msgloop.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::u16string kProduct(kProductPrinterName);

template <class F> long long elapsedMs(F&& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool lastErrorHas(const char* text) { return lastErrorTextCopy().find(text) != std::string::npos; }

class PrintJob : public PrintMachine {
protected:
    void TearDown() override { endOfWinMain(); }
};

TEST_F(PrintJob, DefaultPrinterIsSwitchedOnlyWhenItDiffersAndRestoredOnlyThen)
{
    {
        PrintDoc job;
        EXPECT_TRUE(job.makePrinterDefault(kProduct));
        EXPECT_TRUE(job.defaultChanged());
        EXPECT_EQ(currentDefaultPrinter(), kProduct);
        job.restoreDefaultPrinter();
        EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
    }
    {
        // Already the default (case aside): neither changed nor restored.
        PrintDoc job;
        EXPECT_TRUE(job.makePrinterDefault(u"OFFICE LASER"));
        EXPECT_FALSE(job.defaultChanged());
        ASSERT_TRUE(SetDefaultPrinterW(kProduct.c_str()));
        job.restoreDefaultPrinter();
        EXPECT_EQ(currentDefaultPrinter(), kProduct);
        ASSERT_TRUE(SetDefaultPrinterW(u"Office Laser"));
    }
    {
        // A printer given by its port is made the default by its name.
        PrinterDefinition invoices;
        invoices.name = u"Invoices";
        invoices.driverName = kProduct;
        invoices.port = u"\\\\srv\\invoices";
        ASSERT_TRUE(addPrinter(invoices));
        PrintDoc job;
        EXPECT_TRUE(job.makePrinterDefault(u",,srv,invoices"));
        EXPECT_EQ(currentDefaultPrinter(), u"Invoices");
        job.restoreDefaultPrinter();
        EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
    }
    {
        PrintDoc job;
        EXPECT_FALSE(job.makePrinterDefault(u"No Such Printer"));
        EXPECT_TRUE(lastErrorHas("Could not set default printer"));
        EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
    }
    {
        ASSERT_TRUE(deletePrinter(u"Office Laser"));
        PrintDoc job;
        EXPECT_FALSE(job.makePrinterDefault(kProduct));
        EXPECT_TRUE(lastErrorHas("Could not get default printer"));
    }
}

TEST_F(PrintJob, ArmingAndDisarmingWriteTheHandshakeValues)
{
    setUserString(kProductKeyPath, u"lastfile", u"/old/job.pdf");
    PrintDoc job;
    job.setPrinterName(kProduct);
    job.setOutputPath(u"/out/r\u00E9sum\u00E9.pdf");
    job.armJob();
    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 1u);
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 1u);
    EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"/out/r\u00E9sum\u00E9.pdf");
    EXPECT_EQ(userString(u"Software\\Ravenquill", u"printerName"), kProduct);
    // The file an earlier job left behind cannot pass for this job's.
    EXPECT_EQ(userString(kProductKeyPath, u"lastfile"), u"");
    job.disarmJob();
    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"");
}

TEST_F(PrintJob, WaitReturnsOnTheSignalAndLetsTheEventGo)
{
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 20000);
    PrintDoc job;
    job.setPrinterName(kProduct);
    ASSERT_TRUE(job.createFinishPrintEvent());
    HANDLE driver = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv");
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(SetEvent(driver));
    CloseHandle(driver);
    EXPECT_LT(elapsedMs([&] { EXPECT_TRUE(job.waitForPrintingToComplete()); }), 5000);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv"), nullptr) << "the job let its event go";
}

TEST_F(PrintJob, WaitTimesOutAfterTheStoredLimit)
{
    struct Case {
        std::optional<DWORD> timeout;
        bool createEvent;
    };
    // A stored 0 returns at once; without an event of its own the job finds none to wait for.
    for (const Case& c : {Case{0u, true}, Case{150u, true}, Case{std::nullopt, false}}) {
        if (c.timeout)
            setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", *c.timeout);
        PrintDoc job;
        job.setPrinterName(kProduct);
        if (c.createEvent) {
            ASSERT_TRUE(job.createFinishPrintEvent());
        }
        const long long ms = elapsedMs([&] { EXPECT_FALSE(job.waitForPrintingToComplete()); });
        EXPECT_GE(ms, c.timeout.value_or(0));
        EXPECT_LT(ms, 3000);
        // The failed wait is not retried: the event is gone.
        EXPECT_FALSE(job.waitForPrintingToComplete());
    }
}

// Every job shares the one finish event, so a signal counts for the job only when the file the driver
// recorded carries the job's token; a driver that finished for a job that gave up names another file.
TEST_F(PrintJob, OnlyASignalForThisJobsFileCompletesIt)
{
    struct Case {
        const char* name;
        std::string lastfile; // "<token>" is replaced by the job's token
        bool waited;
        bool processed;
        const char* message;
    };
    const Case cases[] = {
        {"this job's file", "mine.<token>.pdf", true, true, nullptr},
        {"a late job's file", "late.0123456789abcdef0123456789abcdef.pdf", false, false, "belongs to another print job"},
        {"a file without a token", "plain.pdf", false, false, "belongs to another print job"},
        {"no file recorded", "", true, false, "docpath not in registry"},
    };
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = path("out.pdf");
        PrintDoc job;
        job.setPrinterName(kProduct);
        job.setOutputPath(toWide(output));
        job.armJob();
        ASSERT_EQ(job.jobToken().size(), 32u);
        ASSERT_TRUE(job.createFinishPrintEvent());
        std::string file;
        if (!c.lastfile.empty()) {
            file = path(c.lastfile);
            if (const size_t at = file.find("<token>"); at != std::string::npos)
                file.replace(at, 7, toNarrow(job.jobToken()));
            writeText(file, c.name);
            setUserString(kProductKeyPath, u"lastfile", toWide(file));
        }
        HANDLE driver = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv");
        ASSERT_TRUE(SetEvent(driver));
        CloseHandle(driver);
        EXPECT_EQ(job.waitForPrintingToComplete(), c.waited);
        EXPECT_EQ(job.postProcess(false, toWide(output)), c.processed);
        if (c.message) {
            EXPECT_TRUE(lastErrorHas(c.message)) << lastErrorTextCopy();
        }
        EXPECT_EQ(fs::exists(output), c.processed);
        if (c.processed) {
            EXPECT_EQ(readText(output), c.name);
        } else if (!file.empty()) {
            EXPECT_TRUE(fs::exists(file)) << "another job's file is not this job's to touch";
        }
        job.disarmJob();
        fs::remove(output);
        if (!file.empty())
            fs::remove(file);
    }
    // Disarmed, the key holds no job: a driver that finishes now knows that its job has gone.
    EXPECT_EQ(userString(kProductKeyPath, u"JobToken"), u"");
}

// Two jobs never share a token.
TEST_F(PrintJob, EachArmedJobHasATokenOfItsOwn)
{
    PrintDoc first;
    first.setPrinterName(kProduct);
    first.armJob();
    EXPECT_EQ(userString(kProductKeyPath, u"JobToken"), first.jobToken());
    PrintDoc second;
    second.setPrinterName(kProduct);
    second.armJob();
    EXPECT_EQ(userString(kProductKeyPath, u"JobToken"), second.jobToken());
    EXPECT_NE(first.jobToken(), second.jobToken());
}

TEST_F(PrintJob, DestroyingAJobLetsItsFinishEventGo)
{
    {
        PrintDoc job;
        ASSERT_TRUE(job.createFinishPrintEvent());
        // An error path: the job ends before it waits.
    }
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\FinishPrintEv"), nullptr);
}

TEST_F(PrintJob, SecurityDescriptorFailureShowsABoxThatNeverBlocksAndTheEventIsMadeAnyway)
{
    for (int step : {1, 2}) {
        setSecurityDescriptorFailureForTest(step);
        PrintDoc job;
        EXPECT_TRUE(job.createFinishPrintEvent());
        setSecurityDescriptorFailureForTest(0);
    }
    const auto boxes = diag_.lines("box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].rfind("InitializeSecurityDescriptor failed", 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[1].rfind("SetSecurityDescriptorDacl failed", 0), 0u) << boxes[1];
}

// ---- Post-processing ----

class PostProcess : public PrintJob {
protected:
    // What the driver leaves: a file and "lastfile" naming it.
    std::string driverFile(const std::string& name, const std::string& content)
    {
        const std::string file = path(name);
        writeText(file, content);
        setUserString(kProductKeyPath, u"lastfile", toWide(file));
        return file;
    }
};

TEST_F(PostProcess, MovesTheDriversFileOrCopiesItOverAnExistingOutput)
{
    PrintDoc job;
    const std::string output = path("out.pdf");

    const std::string first = driverFile("spooled1.pdf", "first");
    EXPECT_TRUE(job.postProcess(false, toWide(output)));
    EXPECT_EQ(readText(output), "first");
    EXPECT_FALSE(fs::exists(first));

    // The output exists, so moving is refused and the copy replaces it; the driver's file goes.
    const std::string second = driverFile("spooled2.pdf", "second");
    EXPECT_TRUE(job.postProcess(false, toWide(output)));
    EXPECT_EQ(readText(output), "second");
    EXPECT_FALSE(fs::exists(second));

    // The driver wrote the output itself: nothing is moved, and nothing deleted.
    setUserString(kProductKeyPath, u"lastfile", toWide(output));
    EXPECT_TRUE(job.postProcess(false, toWide(output)));
    EXPECT_EQ(readText(output), "second");
}

// The printed file that replaces an existing output takes the output's permissions (and owner, where
// the job may keep it), not the driver's file's; a link another user planted at the output is not
// written through.
TEST_F(PostProcess, AReplacedOutputKeepsItsModeAndNoPlantedLinkIsFollowed)
{
    PrintDoc job;
    const std::string output = path("out.pdf");
    writeText(output, "old");
    chmod(output.c_str(), 0600);
    const bool root = geteuid() == 0;
    const uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(chown(output.c_str(), nobody, gid_t(-1)), 0);
    }
    const std::string spooled = driverFile("spooled.pdf", "printed");
    chmod(spooled.c_str(), 0644);
    EXPECT_TRUE(job.postProcess(false, toWide(output))) << lastErrorTextCopy();
    EXPECT_EQ(readText(output), "printed");
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, root ? nobody : geteuid());

    if (!root)
        return;
    const std::string shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string link = shared + "/out.pdf";
    ASSERT_EQ(symlink(output.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), nobody, gid_t(-1)), 0);
    driverFile("spooled2.pdf", "planted");
    EXPECT_FALSE(job.postProcess(false, toWide(link)));
    EXPECT_EQ(readText(output), "printed");
    struct stat linkInfo {};
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
}

TEST_F(PostProcess, FailuresAreReportedAndTouchNoFile)
{
    PrintDoc job;
    const std::string output = path("out.pdf");
    writeText(output, "keep");
    struct Case {
        std::optional<std::u16string> lastfile;
        const char* message;
    };
    const Case cases[] = {
        {std::nullopt, "docpath not in registry"},
        {u"", "docpath not in registry"},
        {u"/" + std::u16string(300, u'x'), "CopyFile failed"}, // read whole, and names no file
        {toWide(path("vanished.pdf")), "CopyFile failed"},
    };
    for (const Case& c : cases) {
        {
            UserRegistryKey key = openUserRegistryKey(KEY_SET_VALUE, kProductKeyPath);
            RegDeleteValueW(key.key(), u"lastfile");
        }
        if (c.lastfile)
            setUserString(kProductKeyPath, u"lastfile", *c.lastfile);
        EXPECT_FALSE(job.postProcess(false, toWide(output)));
        EXPECT_TRUE(lastErrorHas(c.message)) << lastErrorTextCopy();
        EXPECT_EQ(readText(output), "keep");
    }
}

// The job fails, and its file is nobody's: it must not stay in the spool folder.
TEST_F(PostProcess, AFileThatCannotReachTheOutputIsRemoved)
{
    PrintDoc job;
    const std::string spooled = driverFile("spooled.pdf", "printed");
    EXPECT_FALSE(job.postProcess(false, toWide(path("no such folder/out.pdf"))));
    EXPECT_TRUE(lastErrorHas("CopyFile failed")) << lastErrorTextCopy();
    EXPECT_FALSE(fs::exists(spooled));
}

// Paths here have no 260-character limit: the driver's file is found by its whole path.
TEST_F(PostProcess, LongLastfilePathsAreReadWhole)
{
    PrintDoc job;
    const std::string output = path("out.pdf");
    for (const size_t length : {size_t(259), size_t(260), size_t(700)}) {
        SCOPED_TRACE(length);
        std::string folder = path("long");
        while (folder.size() + 1 + 150 < length)
            folder += "/" + std::string(100, 'd');
        fs::create_directories(folder);
        const std::string file = folder + "/" + std::string(length - folder.size() - 5, 'f') + ".pdf";
        ASSERT_EQ(toWide(file).size(), length);
        writeText(file, "long " + std::to_string(length));
        setUserString(kProductKeyPath, u"lastfile", toWide(file));
        EXPECT_TRUE(job.postProcess(false, toWide(output))) << lastErrorTextCopy();
        EXPECT_EQ(readText(output), "long " + std::to_string(length));
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(PostProcess, ViewerRouteWaitsForTheViewerThatSavesTheFile)
{
    ScopedEnv delay("RQ_VIEWER_DELAY_MS", "300");
    PrintDoc job;
    job.setPrinterName(kProduct);
    const std::string output = path("viewed.pdf");
    job.setOutputPath(toWide(output));
    job.armJob();
    driverFile("spooled.pdf", "viewed");
    const long long ms = elapsedMs([&] { EXPECT_TRUE(job.postProcess(true, u"ignored by the viewer route")); });
    EXPECT_GE(ms, 300);
    EXPECT_EQ(readText(output), "viewed");
}

TEST_F(PostProcess, AViewerThatCannotStartIsAFailure)
{
    fs::remove(path("spool/drivers/w32x86/3/hlwview.exe"));
    PrintDoc job;
    EXPECT_FALSE(job.postProcess(true, toWide(path("out.pdf"))));
    EXPECT_TRUE(lastErrorHas("unable to start viewer"));
}

// The viewer is started from its path as it stands, whatever characters the root's path holds.
TEST(PostProcessViewer, DriverFolderWithSpecialCharactersInItsPath)
{
    for (const char* folderName : {"with blank", "with \"quote", "quote\\\" and 'apostrophe' $HOME"}) {
        SCOPED_TRACE(folderName);
        TestFolder outer;
        fs::create_directory(outer / folderName);
        TestFolder root((outer / folderName).c_str());
        ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
        ASSERT_EQ(runToEnd({RQPRINT_PATH, "--install"}), 0);
        PrintDoc job;
        job.setPrinterName(kProduct);
        const std::string output = root / "out.pdf";
        job.setOutputPath(toWide(output));
        job.armJob();
        writeText(root / "spooled.pdf", "x");
        setUserString(kProductKeyPath, u"lastfile", toWide(root / "spooled.pdf"));
        EXPECT_TRUE(job.postProcess(true, toWide(output))) << lastErrorTextCopy();
        EXPECT_EQ(readText(output), "x");
    }
}

// ---- The print semaphore across processes ----

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    ~Pipe()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    void send(char message) { EXPECT_EQ(write(fds_[1], &message, 1), 1); }
    char receive(int ms = 10000)
    {
        pollfd ready{fds_[0], POLLIN, 0};
        char message = 0;
        return poll(&ready, 1, ms) == 1 && read(fds_[0], &message, 1) == 1 ? message : 0;
    }

private:
    int fds_[2];
};

// A child process that (optionally) creates the semaphore, takes it with a job, tells the parent and
// holds it until the parent says so (or forever).
pid_t startHolder(Pipe& held, Pipe* release)
{
    const pid_t child = fork();
    if (child == 0) {
        createPrintSemaphore(kServerSemaphoreName);
        {
            PrintDoc job;
            held.send('h');
            if (!release)
                pause();
            release->receive(20000);
        }
        endOfWinMain();
        _exit(0);
    }
    return child;
}

int waitChild(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a job on another thread; the flag tells when its constructor has returned.
std::shared_ptr<std::atomic<bool>> startJobInBackground()
{
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::thread([started] {
        PrintDoc job;
        *started = true;
    }).detach();
    return started;
}

bool becomesTrue(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return flag;
}

TEST_F(PrintJob, ProcessesThatCreateTheSemaphoreTakeTurns)
{
    Pipe held;
    Pipe release;
    const pid_t holder = startHolder(held, &release);
    ASSERT_EQ(held.receive(), 'h');

    ASSERT_TRUE(createPrintSemaphore(kServerSemaphoreName));
    const auto started = startJobInBackground();
    EXPECT_FALSE(becomesTrue(*started, 200ms)) << "the job must wait for the other process's job";
    release.send('r');
    EXPECT_TRUE(becomesTrue(*started, 10000ms));
    EXPECT_EQ(waitChild(holder), 0);
}

TEST_F(PrintJob, AProcessThatNeverCreatedTheSemaphoreDoesNotWait)
{
    Pipe held;
    Pipe release;
    const pid_t holder = startHolder(held, &release);
    ASSERT_EQ(held.receive(), 'h');
    const auto started = startJobInBackground();
    EXPECT_TRUE(becomesTrue(*started, 5000ms));
    release.send('r');
    EXPECT_EQ(waitChild(holder), 0);

    // Nor does one that closed it at its end.
    ASSERT_TRUE(createPrintSemaphore(kServerSemaphoreName));
    endOfWinMain();
    Pipe heldAgain;
    const pid_t second = startHolder(heldAgain, nullptr);
    ASSERT_EQ(heldAgain.receive(), 'h');
    EXPECT_TRUE(becomesTrue(*startJobInBackground(), 5000ms));
    kill(second, SIGKILL);
    waitChild(second);
}

TEST_F(PrintJob, AHolderKilledWithSigkillDoesNotBlockTheNextJob)
{
    Pipe held;
    const pid_t holder = startHolder(held, nullptr);
    ASSERT_EQ(held.receive(), 'h');
    kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);

    ASSERT_TRUE(createPrintSemaphore(kServerSemaphoreName));
    EXPECT_TRUE(becomesTrue(*startJobInBackground(), 5000ms));
}

TEST_F(PrintJob, CreatingTheSemaphoreResetsTheJobValuesOfThePrinterUsedLast)
{
    setUserString(u"Software\\Ravenquill", u"printerName", kProduct);
    setUserDword(kProductKeyPath, u"FinishPrintEv", 1);
    setUserDword(kProductKeyPath, u"DoPrint", 1);
    setUserString(kProductKeyPath, u"SaveFileOneShot", u"/left/over.pdf");
    ASSERT_TRUE(createPrintSemaphore(kServerSemaphoreName));
    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"");
}

// A job whose process was killed leaves its values armed, "lastfile", its driver's files and its spool
// file behind; what another job still holds stays.
TEST_F(PrintJob, WhatAKilledJobLeftIsClearedAndWhatALiveJobHoldsIsKept)
{
    PrinterDefinition invoices;
    invoices.name = u"Invoices";
    invoices.driverName = kProduct;
    invoices.port = u"INV1:";
    ASSERT_TRUE(addPrinter(invoices));
    const std::string dead(32, 'd');
    const std::string live(32, 'a');
    setUserString(u"Software\\Ravenquill\\Invoices", u"JobToken", toWide(live));

    const std::string driverFolder = folder_ / "spool/pdf";
    const std::string spoolFolder = folder_ / "spool/PRINTERS";
    fs::create_directories(driverFolder);
    fs::create_directories(spoolFolder);
    ProcessHandle ended = startProgram({"/bin/true"});
    const std::string gonePid = std::to_string(GetProcessId(ended.get()));
    waitForProcess(ended.get(), INFINITE);
    ended.reset();
    const struct {
        std::string file;
        bool removed;
    } files[] = {
        {driverFolder + "/doc-11." + dead + ".pdf", true},
        {driverFolder + "/.doc-12." + dead + ".pdf.x1y2z3.tmp", true}, // a driver killed while writing
        {driverFolder + "/doc-13." + live + ".pdf", false},            // the armed job's
        {driverFolder + "/doc-14.pdf", false},                           // no token: not ours to judge
        {spoolFolder + "/" + gonePid + "-1.spl", true},
        {spoolFolder + "/." + gonePid + "-2.spl.x1y2z3.tmp", true},
        {spoolFolder + "/" + std::to_string(getpid()) + "-3.spl", false}, // its process lives
    };
    for (const auto& f : files)
        writeText(f.file, "%PDF-1.4");

    setUserString(u"Software\\Ravenquill", u"printerName", kProduct);
    setUserDword(kProductKeyPath, u"FinishPrintEv", 1);
    setUserDword(kProductKeyPath, u"DoPrint", 1);
    setUserString(kProductKeyPath, u"SaveFileOneShot", u"/left/over.pdf");
    setUserString(kProductKeyPath, u"JobToken", toWide(dead));
    setUserString(kProductKeyPath, u"lastfile", toWide(files[0].file));
    clearAbandonedPrintJob();

    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    for (const char16_t* name : {u"SaveFileOneShot", u"JobToken", u"lastfile"})
        EXPECT_EQ(userString(kProductKeyPath, name), u"") << toNarrow(name);
    EXPECT_EQ(userString(u"Software\\Ravenquill\\Invoices", u"JobToken"), toWide(live));
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(f.file), !f.removed) << f.file;
}

TEST_F(PrintJob, AJobThatDidNotGetTheSemaphoreNeverReleasesIt)
{
    // Another kind of object holds the name, so the semaphore can be neither opened nor made.
    HANDLE squatter = CreateEventW(nullptr, FALSE, FALSE, u"Local\\ravenhostSema");
    ASSERT_NE(squatter, nullptr);
    EXPECT_FALSE(createPrintSemaphore(kServerSemaphoreName));
    EXPECT_TRUE(lastErrorHas("failed to create mutex"));
    HANDLE other = nullptr;
    {
        PrintDoc job;
        EXPECT_TRUE(lastErrorHas("could not grab semaphore"));
        // Meanwhile someone else makes the semaphore and takes its one count.
        CloseHandle(squatter);
        other = CreateSemaphoreW(nullptr, 1, 1, u"Local\\ravenhostSema");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "the job gave back a count it never took";
    CloseHandle(other);
}

} // namespace

namespace {

// After the job, the program's own window messages (a late navigation error, the browser's pipe)
// are handled without waiting, and the loop around the job still ends when asked to.
TEST(PumpMessages, DispatchesWhatWaitsAndLeavesTheQuitForTheLoop)
{
    PrintDoc::pumpMessages(); // a thread without a loop: nothing to do
    MessageLoop loop;
    std::vector<WPARAM> seen;
    loop.setHandler([&](const MSG& msg) { seen.push_back(msg.wParam); });
    loop.post(WM_COMMAND, 4444);
    loop.post(WM_COMMAND, 57600);
    loop.postQuit(1);
    PrintDoc::pumpMessages();
    EXPECT_EQ(seen, (std::vector<WPARAM>{4444, 57600}));
    EXPECT_EQ(loop.run(), 1);
}

} // namespace
