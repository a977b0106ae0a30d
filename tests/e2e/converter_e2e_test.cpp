// The converter class over D-Bus in a real ravenhost: a copy of ravenhost with the printing-tool stand-in
// beside it as "vanecaster", registered and activated on the machine's private bus, the product printer
// installed, and a Python client driving it.
#include "hostmachine.h"

#include "minimalpdf.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>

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

} // namespace
