// The printing tool as Ravenhost runs it: a machine with the product printer (driver stand-in), the
// print application registered for PDF and text files, and the tool's outcome in the registry, on
// standard output and in its exit code.
#include "base/text.h"
#include "pagereel/printtemplate.h"
#include "printjob/printers.h"
#include "printjob/printmachine.h"
#include "server/converter.h"
#include "support/peer.h"
#include "textpdf.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

const char16_t* const kResultKey = u"Software\\Ravenquill";

class Program : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        ASSERT_EQ(runToEnd({RQPRINTAPP_PATH, "--install"}), 0);
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 20000);
        // A copy of the tool in a folder of the test's own, which it writes its template into. Ravenhost
        // ends any process called "vanecaster" when a conversion times out, and the converter's own
        // tests may run beside these: the copy these tests run directly has a name of its own.
        fs::create_directories(path("Tool Bin"));
        fs::copy_file(VANECASTER_PATH, tool());
        input_ = path("Quarterly report.pdf");
        writeText(input_, textToPdf("Quarterly figures\n"));
    }
    void TearDown() override
    {
        // The print application the shell started ends by itself; the machine goes only after it.
        for (int i = 0; i < 200 && printAppsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(printAppsRunning());
    }

    bool printAppsRunning() const { return !machineProcesses(u"rqprintapp").empty(); }

    PeerResult vanecaster(const std::vector<std::string>& args) const
    {
        std::string command = quoted(tool());
        for (const std::string& arg : args)
            command.append(" ").append(quoted(arg));
        return runPeer(command + " 2>/dev/null");
    }

    // The tool's outcome: its text in both values and on standard output, its exit code 0.
    void expectFailure(const PeerResult& run, const std::string& message, const char* what) const
    {
        EXPECT_EQ(run.exitCode, 0) << what;
        const std::optional<std::u16string> text = userString(kResultKey, u"ToPdfError");
        ASSERT_TRUE(text) << what;
        const std::string narrow = toNarrow(*text);
        EXPECT_TRUE(narrow.starts_with("Error: ")) << what << ": " << narrow;
        EXPECT_NE(narrow.find(" - " + message), std::string::npos) << what << ": " << narrow;
        EXPECT_EQ(userString(kResultKey, u"PagereelErr"), text) << what;
        EXPECT_EQ(run.output, narrow + "\n") << what;
    }

    std::string tool() const { return path("Tool Bin/vanecaster-copy"); }

    std::string input_;
};

TEST_F(Program, UsageWithoutArguments)
{
    setUserString(kResultKey, u"ToPdfError", u"left over");
    const PeerResult run = vanecaster({});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              "Usage:\n"
              "vanecaster-copy <input path> [output path] [printer name] [options]\n\n"
              "<input path>             Required. Path to the file to be converted to pdf.\n\n"
              "[output path]            Optional. Path to the PDF file to be created.\n"
              "                         By default pdf file will be created in current dir.\n\n"
              "[printer name]           Optional, unless there are options set, then it must be present. Defaults "
              "to \"Hollowel Ravenquill\"\n\n"
              "[options]                Optional. optionName <number>\n"
              "/Links <1|0>             Enable/disable clickable links in PDF.\n"
              "                         1 to enable, 0 to disable.  Defaults to 1.\n"
              "                         For HTML, Word, PowerPoint files.\n"
              "/Bookmarks <1|0>         Enable/disable bookmarks in PDF\n"
              "                         1 to enable, 0 to disable.  Defaults to 1.\n"
              "                         For Word, PowerPoint files.\n"
              "/PostProcessing <1|0>    Enable/disable post processing.\n"
              "                         1 to enable, 0 to disable.  Defaults to 1.\n"
              "/Script <1|0>            Enable/disable javascript.\n"
              "                         1 to enable, 0 to disable.  Defaults to 1.\n"
              "                         For HTML files.\n"
              "/NavTimeoutMs <number>   Navigation timeout in milliseconds\n"
              "                         For HTML files.\n"
              "/PrintTimeoutMs <number> Print timeout in milliseconds.\n");
    EXPECT_EQ(userString(kResultKey, u"ToPdfError"), u"left over") << "the registry is not touched";
    EXPECT_FALSE(fs::exists(path("Tool Bin/template.html"))) << "nothing else happens";
}

TEST_F(Program, TheTemplateIsWrittenBesideTheToolWhenMissing)
{
    const std::string output = path("out.pdf");
    EXPECT_EQ(vanecaster({input_, output}).exitCode, 0);
    EXPECT_EQ(readText(path("Tool Bin/template.html")), std::string(kPrintTemplateHtml));
    writeText(path("Tool Bin/template.html"), "edited");
    EXPECT_EQ(vanecaster({input_, output}).exitCode, 0);
    EXPECT_EQ(readText(path("Tool Bin/template.html")), "edited") << "a template already there is kept";
}

TEST_F(Program, APdfIsPrintedAsItIs)
{
    setUserString(kResultKey, u"ToPdfError", u"left over");
    const std::string output = path("out.pdf");
    const PeerResult run = vanecaster({input_, output, "Hollowel Ravenquill", "/PostProcessing", "0"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(readText(output), readText(input_));
    EXPECT_FALSE(userString(kResultKey, u"ToPdfError"));
    EXPECT_FALSE(userString(kResultKey, u"PagereelErr"));
    // The job is disarmed and the user's default printer is back.
    EXPECT_EQ(userDword(kProductKeyPath, u"FinishPrintEv"), 0u);
    EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
    EXPECT_EQ(userString(kProductKeyPath, u"SaveFileOneShot"), u"");
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(Program, ATextBecomesAPdfOfItsLines)
{
    if (!havePeer("pdftotext") || !havePeer("qpdf"))
        GTEST_SKIP();
    // The driver would make a page naming the document of any job that is not a PDF: the text must
    // come through, not the name.
    const std::string input = path("notes.txt");
    writeText(input, "Minutes of the meeting\r\nBudget (draft) \\ approved\n\tcaf\xc3\xa9\n");
    const std::string output = path("notes.pdf");
    const PeerResult run = vanecaster({input, output, "Hollowel Ravenquill", "/PostProcessingno"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(runPeer("qpdf --check " + quoted(output)).exitCode, 0);
    const PeerResult text = runPeer("pdftotext " + quoted(output) + " -");
    EXPECT_NE(text.output.find("Minutes of the meeting\nBudget (draft) \\ approved\ncaf\xc3\xa9"), std::string::npos)
        << text.output;
    EXPECT_EQ(text.output.find("notes"), std::string::npos) << text.output;
}

TEST_F(Program, FailuresReachTheRegistryAndStandardOutput)
{
    {
        const PeerResult run = vanecaster({input_, path("a.pdf"), "Office Laser"});
        expectFailure(run, "[Office Laser] is not a Ravenquill printer name\n", "not a product printer");
    }
    {
        const std::string unknown = path("figures.xyz");
        writeText(unknown, "x");
        const PeerResult run = vanecaster({unknown, path("b.pdf"), "Hollowel Ravenquill"});
        expectFailure(run,
                      "ShellExecute failed. Sys Error: No application is associated with the specified file for this "
                      "operation.\n",
                      "no association");
        EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u) << "disarmed after a failure too";
    }
    {
        // A driver that never signals: the wait ends by its time-out, which must not pass for success.
        ScopedEnv silent("RQ_PDFDRIVER_NO_SIGNAL", "1");
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 300);
        const PeerResult run = vanecaster({input_, path("c.pdf"), "Hollowel Ravenquill", "/PostProcessing", "0"});
        expectFailure(run, "Timeout waiting for [" + input_ + "] to print\n", "driver never signals");
        EXPECT_FALSE(fs::exists(path("c.pdf")));
    }
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(Program, TheAssociationChainIsInTheRegistry)
{
    const PeerResult extension = runPeer(quoted(RQREG_PATH) + " query 'HKCR\\.pdf'");
    EXPECT_NE(extension.output.find("(Default)    REG_SZ    Ravenquill.PrintApp.Pdf"), std::string::npos)
        << extension.output;
    const PeerResult command = runPeer(quoted(RQREG_PATH) + " query 'HKCR\\Ravenquill.PrintApp.Text' /s");
    EXPECT_NE(command.output.find("HKEY_CLASSES_ROOT\\Ravenquill.PrintApp.Text\\shell\\print\\command\n"
                                  "    (Default)    REG_SZ    \"" RQPRINTAPP_PATH "\" \"%1\""),
              std::string::npos)
        << command.output;
}

TEST_F(Program, RavenhostConvertsAPdfThroughTheRealTool)
{
    fs::copy_file(VANECASTER_PATH, path("Tool Bin/vanecaster"));
    ravenhost::setProgramFolderForTest(toWide(path("Tool Bin")));
    ravenhost::Cconverter converter;
    const std::string output = path("converted.pdf");
    EXPECT_EQ(converter.convert(toWide(input_), toWide(output), 0), 1) << toNarrow(converter.getErrorMessage());
    ravenhost::setProgramFolderForTest(u"");
    EXPECT_EQ(readText(output), readText(input_));
}

} // namespace
