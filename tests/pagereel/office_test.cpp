// Word, Excel and PowerPoint documents through Ravenhost's convert and the real tool: LibreOffice
// renders them, the add-in stand-in prints them on the product printer. No LibreOffice process of
// the test's machine may be left after any test, also when the tool itself is killed.
#include "base/text.h"
#include "printjob/printers.h"
#include "printjob/printmachine.h"
#include "server/converter.h"
#include "support/peer.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <regex>
#include <signal.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = RQ_OFFICE_FIXTURES;

class OfficeConversion : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        fs::create_directories(path("Tool Bin"));
        fs::copy_file(VANECASTER_PATH, path("Tool Bin/vanecaster"));
        ravenhost::setProgramFolderForTest(toWide(path("Tool Bin")));
    }
    void TearDown() override
    {
        ravenhost::setProgramFolderForTest(u"");
        EXPECT_EQ(libreOfficeProcesses(), 0u) << "LibreOffice outlived the job";
    }

    // LibreOffice processes started on this test's machine.
    std::vector<pid_t> libreOfficePids() const
    {
        std::vector<pid_t> pids;
        for (const char16_t* name : {u"soffice.bin", u"soffice", u"oosplash"})
            for (pid_t pid : machineProcesses(name))
                pids.push_back(pid);
        return pids;
    }
    size_t libreOfficeProcesses() const { return libreOfficePids().size(); }

    size_t sessionFolders() const
    {
        size_t count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_.path()))
            count += entry.path().filename().string().starts_with("rq-office-");
        return count;
    }

    // A fixture copied into the test's folder under `name`.
    std::string input(const std::string& fixture, const std::string& name = {}) const
    {
        const std::string target = path(name.empty() ? fixture : name);
        fs::copy_file(kFixtures + "/" + fixture, target);
        return target;
    }

    // LibreOffice's session folders go to the test's folder, so a killed tool leaves nothing behind.
    ScopedEnv temp_{"TMPDIR", folder_.path().c_str()};
};

TEST_F(OfficeConversion, DocumentsBecomePdfsWithTheirText)
{
    ASSERT_TRUE(havePeer("pdftotext"));
    // Names with blanks and letters beyond ASCII, as users name their files.
    struct Row {
        const char* fixture;
        const char* name;
        const char* text;
    };
    const Row rows[]{{"letter.docx", "Brief an den Vorstand \u00e4.docx", "Quarterly letter from Ravenquill"},
                     {"ledger.xlsx", "ledger.xlsx", "Ledger total from Ravenquill"},
                     {"slides.pptx", "Road map.pptx", "Roadmap slide from Ravenquill"}};
    for (const auto& [fixture, name, text] : rows) {
        const std::string output = path(std::string(name) + ".pdf");
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(input(fixture, name)), toWide(output), 0), 1)
            << fixture << ": " << toNarrow(converter.getErrorMessage());
        const PeerResult read = runPeer("pdftotext '" + output + "' -");
        EXPECT_NE(read.output.find(text), std::string::npos) << fixture << ": " << read.output;
        EXPECT_EQ(libreOfficeProcesses(), 0u) << fixture;
    }
}

// LibreOffice takes its profile folder as a file URL: a temporary folder whose name holds blanks,
// letters beyond ASCII and the URL's own marks must reach it escaped.
TEST_F(OfficeConversion, ATemporaryFolderWithBlanksAndMarksInItsName)
{
    ASSERT_TRUE(havePeer("pdftotext"));
    const std::string temp = path("Temp Folder \u00e4 #1 %20 ?");
    fs::create_directories(temp);
    ScopedEnv otherTemp("TMPDIR", temp.c_str());
    const std::string output = path("letter.pdf");
    ravenhost::Cconverter converter;
    EXPECT_EQ(converter.convert(toWide(input("letter.docx")), toWide(output), 0), 1)
        << toNarrow(converter.getErrorMessage());
    const PeerResult read = runPeer("pdftotext '" + output + "' -");
    EXPECT_NE(read.output.find("Quarterly letter from Ravenquill"), std::string::npos) << read.output;
    EXPECT_TRUE(fs::is_empty(temp)) << "the session folder stayed";
}

// No temporary folder to hold LibreOffice's session: the application cannot be created, which is a
// failure with its text, and nothing is started.
TEST_F(OfficeConversion, AMissingTemporaryFolderFailsTheJob)
{
    ScopedEnv noTemp("TMPDIR", path("no such folder").c_str());
    const std::string output = path("letter.pdf");
    ravenhost::Cconverter converter;
    EXPECT_EQ(converter.convert(toWide(input("letter.docx")), toWide(output), 0), 0);
    EXPECT_NE(toNarrow(converter.getErrorMessage()).find("Could not create Word object"), std::string::npos)
        << toNarrow(converter.getErrorMessage());
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(OfficeConversion, BookmarksFollowTheOption)
{
    ASSERT_TRUE(havePeer("mutool"));
    // The option comes from the printer key when the command line has none, as Ravenhost starts the tool.
    for (const char16_t* bookmarks : {u"1", u"0"}) {
        setUserString(kProductKeyPath, u"ToPdfBookmarks", bookmarks);
        const std::string output = path("letter-" + toNarrow(bookmarks) + ".pdf");
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(input("letter.docx", "letter-" + toNarrow(bookmarks) + ".docx")),
                                    toWide(output), 0),
                  1)
            << toNarrow(converter.getErrorMessage());
        const PeerResult outline = runPeer("mutool show '" + output + "' outline");
        EXPECT_EQ(outline.output.find("\"Summary\"") != std::string::npos, bookmarks == std::u16string(u"1"))
            << toNarrow(bookmarks) << ": " << outline.output;
    }
}

TEST_F(OfficeConversion, LinksFollowTheOption)
{
    ASSERT_TRUE(havePeer("mutool") && havePeer("pdftotext") && havePeer("soffice"));
    // A Word document with three web links, made by LibreOffice from a page (in a profile of its own).
    const std::string page = path("linked.html");
    writeText(page, "<html><body><p>Linked letter from Ravenquill</p><p><a href=\"https://example.org/a\">One</a></p>"
                    "<p><a href=\"https://example.org/b\">Two</a></p><p><a href=\"https://example.org/c\">Three</a></p>"
                    "</body></html>");
    const PeerResult made = runPeer("soffice --headless --norestore -env:UserInstallation="
                                    + quoted(fileUrlFromPath(path("maker profile"))) + " --convert-to 'docx:MS Word 2007 XML' --outdir "
                                    + quoted(path("made")) + " " + quoted(page) + " 2>&1");
    const std::string document = path("made/linked.docx");
    ASSERT_TRUE(fs::exists(document)) << made.output;

    // The option comes from the printer key when the command line has none, as Ravenhost starts the tool.
    for (const char16_t* links : {u"1", u"0"}) {
        setUserString(kProductKeyPath, u"ToPdfLinks", links);
        const std::string output = path("linked-" + toNarrow(links) + ".pdf");
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(document), toWide(output), 0), 1) << toNarrow(converter.getErrorMessage());
        const PeerResult annotations = runPeer("mutool show '" + output + "' grep | grep -c /Subtype/Link");
        EXPECT_EQ(annotations.output, links == std::u16string(u"1") ? "3\n" : "0\n") << toNarrow(links);
        const PeerResult text = runPeer("pdftotext '" + output + "' -");
        EXPECT_NE(text.output.find("Three"), std::string::npos) << toNarrow(links) << ": " << text.output;
        // The printer's own value lasts for the add-in's print only.
        EXPECT_FALSE(userDword(kProductKeyPath, u"KeepLinks")) << toNarrow(links);
    }
}

// LibreOffice's profile is made once per user, in the user's machine, and kept: a new one costs a
// second start of LibreOffice for every document. A conversion that finds it in use by another takes
// a fresh one of its own and leaves the user's alone.
TEST_F(OfficeConversion, TheUsersProfileIsKeptAndNeverShared)
{
    const std::string profile = path("libreoffice/profile");
    const auto convert = [&](const char* fixture) {
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(input(fixture)), toWide(path(std::string(fixture) + ".pdf")), 0), 1)
            << fixture << ": " << toNarrow(converter.getErrorMessage());
    };
    convert("letter.docx");
    ASSERT_TRUE(fs::is_directory(profile + "/user"));
    writeText(profile + "/marker", "kept");
    convert("ledger.xlsx");
    EXPECT_EQ(readText(profile + "/marker"), "kept") << "the profile was made anew";

    fs::remove_all(profile);
    const int lock = open(path("libreoffice/profile.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    convert("slides.pptx");
    close(lock);
    EXPECT_FALSE(fs::exists(profile)) << "a conversion used the profile another one held";
    EXPECT_EQ(sessionFolders(), 0u);
}

TEST_F(OfficeConversion, DamagedDocumentsAreNotOpened)
{
    // Left to itself LibreOffice loads text.docx through its text import and prints the words.
    for (const char* fixture : {"truncated.docx", "broken.docx", "text.docx"}) {
        const std::string document = input(fixture);
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(document), toWide(path("damaged.pdf")), 0), 0) << fixture;
        const std::string message = toNarrow(converter.getErrorMessage());
        EXPECT_NE(message.find("Word could not open [" + document + "]\n"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(path("damaged.pdf"))) << fixture;
        EXPECT_EQ(libreOfficeProcesses(), 0u) << fixture;
    }
}

TEST_F(OfficeConversion, NoLibreOfficeInPath)
{
    const std::string document = input("letter.docx");
    {
        ScopedEnv path{"PATH", "/nonexistent"};
        ravenhost::Cconverter converter;
        EXPECT_EQ(converter.convert(toWide(document), toWide(this->path("letter.pdf")), 0), 0);
    }
    const std::optional<std::u16string> text = userString(u"Software\\Ravenquill", u"ToPdfError");
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(toNarrow(*text), std::regex("Error: officeprint\\.cpp line [0-9]+ - Could not create "
                                                             "Word object\\. COM error 80040154\n\n")))
        << toNarrow(*text);
}

TEST_F(OfficeConversion, LibreOfficeDiesWithTheKilledTool)
{
    // A LibreOffice that never ends by itself, first in PATH.
    fs::create_directories(path("office"));
    fs::copy_file(HANGING_OFFICE_PATH, path("office/soffice.bin"));
    fs::copy_file(HANGING_OFFICE_PATH, path("office/soffice"));
    const std::string searchPath = path("office") + ":" + std::getenv("PATH");
    ScopedEnv pathVariable{"PATH", searchPath.c_str()};

    const std::vector<std::string> argv{path("Tool Bin/vanecaster"), input("letter.docx"), path("letter.pdf"),
                                        toNarrow(kProductPrinterName)};
    ProcessHandle tool = startProgram(argv);
    ASSERT_TRUE(tool);
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        started = libreOfficeProcesses() > 0;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << "LibreOffice never started";
    ASSERT_TRUE(TerminateProcess(tool.get(), 9));
    for (int i = 0; i < 1000 && libreOfficeProcesses() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<pid_t> left = libreOfficePids();
    EXPECT_TRUE(left.empty()) << "LibreOffice outlived the killed tool";
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);

    // The killed tool's session folder is cleared away by the next Office job.
    ASSERT_EQ(sessionFolders(), 1u);
    tool.reset(); // its zombie goes, so its pid names no process
    fs::remove_all(path("office"));
    ravenhost::Cconverter converter;
    EXPECT_EQ(converter.convert(toWide(input("ledger.xlsx")), toWide(path("ledger.pdf")), 0), 1)
        << toNarrow(converter.getErrorMessage());
    EXPECT_EQ(sessionFolders(), 0u);
}

} // namespace
