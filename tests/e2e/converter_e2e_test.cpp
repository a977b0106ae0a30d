// The converter class over D-Bus in a real ravenhost: a copy of ravenhost with the printing-tool stand-in
// beside it as "vanecaster", registered and activated on the machine's private bus, the product printer
// installed, and a Python client driving it.
#include "hostmachine.h"

#include "minimalpdf.h"
#include "base/text.h"
#include "platform/process/procscan.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool busToolsPresent() { return havePeer("dbus-daemon") && havePeer("busctl"); }

class ConverterOverBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!busToolsPresent())
            GTEST_SKIP() << "dbus-daemon or busctl missing";
        machine_ = std::make_unique<HostMachine>();
        const fs::path bin = machine_->folder() / "bin";
        fs::create_directories(bin);
        fs::copy_file(RAVENHOST_PATH, bin / "ravenhost");
        fs::copy_file(RQVANESTUB_PATH, bin / "vanecaster");
        ASSERT_EQ(machine_->run({RQPRINT_PATH, "--install"}).exitStatus, 0);
        ASSERT_EQ(machine_->run({bin / "ravenhost", "/RegServer"}).exitStatus, 0);
        input_ = machine_->folder() / "Quarterly report.pdf";
        writeText(input_, minimalPdf(u"Quarterly report", 210, 297));
    }

    ProcessRun client(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"/usr/bin/python3", CONVERTER_CLIENT, machine_->busAddress()});
        return machine_->run(arguments);
    }
    std::string path(const char* name) const { return machine_->folder() / name; }

    // The stand-in's knobs reach it through the bus daemon, which passes its own environment on.
    ScopedEnv act_{"RQ_VANESTUB_ACT", nullptr};
    std::unique_ptr<HostMachine> machine_;
    std::string input_;
};

TEST_F(ConverterOverBus, PageSetupReadsTheCurrentSetupAndWritesTheObjectsOwn)
{
    const ProcessRun run = client({"setup"});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
}

TEST_F(ConverterOverBus, ConvertStartsTheToolBesideRavenhost)
{
    const ProcessRun run = client({"convert", input_, path("converted.pdf")});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(runPeer("qpdf --check '" + path("converted.pdf") + "'").exitCode, 0);
}

TEST_F(ConverterOverBus, AJobBracketsAPrintOfTheClients)
{
    const ProcessRun run = client({"job", input_, path("bracketed.pdf"), RQPRINT_PATH});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(runPeer("qpdf --check '" + path("bracketed.pdf") + "'").exitCode, 0);
    const std::string key = "\"HKCU\\Software\\Ravenquill\\Hollowel Ravenquill\"";
    const ProcessRun values = machine_->run({"/bin/sh", "-c", std::string(RQREG_PATH) + " query " + key});
    for (const char* value : {"DoPrint    REG_DWORD    0x0", "FinishPrintEv    REG_DWORD    0x0"})
        EXPECT_NE(values.output.find(value), std::string::npos) << values.output;
    EXPECT_EQ(values.output.find("SaveFileOneShot    REG_SZ    /"), std::string::npos) << values.output;
}

// One client's object holds an open job; another client's printJobStart waits for the print semaphore
// while the first object's calls are still served, and proceeds once that job ends.
TEST_F(ConverterOverBus, AWaitingJobBlocksNoOtherCall)
{
    const ProcessRun run = client({"probe", input_, path("a.pdf"), path("b.pdf"), RQPRINT_PATH});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    for (const char* output : {"a.pdf", "b.pdf"})
        EXPECT_EQ(runPeer("qpdf --check '" + path(output) + "'").exitCode, 0) << output;
}

// The real tool on an HTML page, in a machine whose temporary folder is its own: the tool's browser
// keeps its profile there, and every process of the machine carries its root in its environment.
class KilledConversionOverBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!busToolsPresent() || !havePeer("chromium") || !havePeer("qpdf"))
            GTEST_SKIP() << "dbus-daemon, busctl, chromium or qpdf missing";
        fs::create_directories(tmp_);
        machine_ = std::make_unique<HostMachine>();
        const fs::path bin = machine_->folder() / "bin";
        fs::create_directories(bin);
        fs::copy_file(RAVENHOST_PATH, bin / "ravenhost");
        fs::copy_file(VANECASTER_PATH, bin / "vanecaster");
        ASSERT_EQ(machine_->run({RQPRINT_PATH, "--install"}).exitStatus, 0);
        ASSERT_EQ(machine_->run({bin / "ravenhost", "/RegServer"}).exitStatus, 0);
        // A run that goes wrong fails within seconds, not after the default 200 s.
        ASSERT_EQ(machine_->run({RQREG_PATH, "add", "HKCU\\Software\\Ravenquill\\Hollowel Ravenquill", "/v",
                                 "waitForPrintingToComleteTimeout", "/t", "REG_DWORD", "/d", "20000", "/f"})
                      .exitStatus,
                  0);
        // The page keeps the browser busy for a while before it has loaded.
        writeText(path("busy.html"), "<p>Busy page</p><script>for (const end = Date.now() + 400; Date.now() < end;) "
                                     "{}</script>");
        writeText(path("next.html"), "<p>Next page</p>");
    }
    void TearDown() override
    {
        machine_.reset();
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    std::string path(const char* name) const { return machine_->folder() / name; }

    // The tool's processes and those it starts that run on this machine, zombies aside.
    std::vector<std::string> machineProcesses() const
    {
        std::vector<std::string> found;
        const std::string root = "RAVENQUILL_ROOT=" + machine_->folder().path();
        for (const char16_t* image : {u"vanecaster", u"chromium", u"soffice.bin", u"rqpdfdriver"}) {
            for (pid_t pid : findProcessesByName(image)) {
                const std::string environment = readText("/proc/" + std::to_string(pid) + "/environ");
                if (environment.starts_with(root + '\0') || environment.find('\0' + root + '\0') != std::string::npos)
                    found.push_back(toNarrow(image) + " " + std::to_string(pid));
            }
        }
        return found;
    }

    // What a killed job may have left in a folder: every entry, by name.
    static std::vector<std::string> entries(const fs::path& folder)
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Waits (bounded) until nothing of a job runs any more: processes that were sent SIGKILL take a
    // moment to go.
    std::vector<std::string> processesLeft() const
    {
        std::vector<std::string> left = machineProcesses();
        for (int i = 0; i < 250 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = machineProcesses();
        }
        return left;
    }

    const std::string tmp_ = fs::temp_directory_path() / ("rq-e2e-tmp-" + std::to_string(getpid()));
    ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
    ScopedEnv act_{"RQ_VANESTUB_ACT", nullptr};
    // The driver takes a while, so that some runs kill Ravenhost while its job waits for the driver.
    ScopedEnv driverDelay_{"RQ_PDFDRIVER_DELAY_MS", "300"};
    std::unique_ptr<HostMachine> machine_;
};

// Ravenhost is killed while its tool runs, at a later moment in each run (the browser starting, the
// page loading, the printout spooled, the driver writing); the conversion the bus then hands to a new
// Ravenhost succeeds, and nothing of the killed job is left: no process, no spool file, no profile.
TEST_F(KilledConversionOverBus, TheNextConversionSucceedsAndNothingOfTheKilledJobIsLeft)
{
    for (int run = 0; run < 10; ++run) {
        const std::string output = path(("next-" + std::to_string(run) + ".pdf").c_str());
        const ProcessRun client =
            machine_->run({"/usr/bin/python3", CONVERTER_CLIENT, machine_->busAddress(), "killed", path("busy.html"),
                           path("killed.pdf"), path("next.html"), output, tmp_, std::to_string(run * 200)});
        ASSERT_EQ(client.exitStatus, 0) << "run " << run << ": " << client.output;
        EXPECT_EQ(runPeer("qpdf --check '" + output + "'").exitCode, 0) << "run " << run;
        EXPECT_EQ(processesLeft(), std::vector<std::string>{}) << "run " << run;
        EXPECT_EQ(entries(tmp_), std::vector<std::string>{}) << "run " << run << ": a browser profile was left";
        const fs::path spool = machine_->folder() / "spool";
        EXPECT_EQ(entries(spool / "PRINTERS"), std::vector<std::string>{}) << "run " << run;
        EXPECT_EQ(entries(spool / "pdf"), std::vector<std::string>{}) << "run " << run;
    }
}

} // namespace
