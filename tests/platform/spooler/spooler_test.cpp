/*
 * Checks the printer spooler. Each test's fixture holds a TestFolder, and the spool and driver
 * folders are expected under it. The tests cover adding and deleting printers and which printer is
 * the default, the name rules, and the size-query behaviour of GetDefaultPrinterW, EnumPrintersW
 * and GetPrinterDriverDirectoryW. They also cover paper size from GetDeviceCaps and printDocument
 * handing the job to a driver program. The last test, run only as root, shares the machine's
 * printers with a caller account.
 */
#include "platform/spooler/spooler.h"

#include "base/caller.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/testfolder.h"
#include "platform/registry/registry.h"
#include "support/testcaller.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The driver and port default to "Generic" and "LPT1:"; the other fields keep the
// PrinterDefinition defaults, which addPrinter accepts.
PrinterDefinition printer(const char16_t* name, const char16_t* driver = u"Generic", const char16_t* port = u"LPT1:")
{
    PrinterDefinition p;
    p.name = name;
    p.driverName = driver;
    p.port = port;
    return p;
}

std::u16string defaultPrinterName()
{
    WCHAR buffer[260];
    DWORD size = 260;
    return GetDefaultPrinterW(buffer, &size) ? std::u16string(buffer) : u"<none>";
}

// One listed printer, reduced to the fields the tests compare; the defaulted == compares all four.
struct Listed {
    std::u16string name, driver, port;
    bool isDefault;
    bool operator==(const Listed&) const = default;
};

std::vector<Listed> listPrinters(DWORD flags)
{
    DWORD needed = 0;
    DWORD count = 0;
    // The first call only learns the byte size needed; the second fills the buffer. Any failure
    // yields an empty list.
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    std::vector<Listed> result;
    if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
        return result;
    // Level 2 gives PRINTER_INFO_2W records whose string pointers lead into the same buffer, so
    // they are copied into u16strings before the buffer goes.
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
        result.push_back({info[i].pPrinterName, info[i].pDriverName, info[i].pPortName,
                          (info[i].Attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0});
    return result;
}

class Spooler : public ::testing::Test {
protected:
    TestFolder folder_;
};

TEST_F(Spooler, FirstPrinterAddedBecomesTheDefaultAndUnknownNamesAreRefused)
{
    // With no printers there is no default, and the error is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(defaultPrinterName(), u"<none>");
    EXPECT_EQ(getLastError(), uint32_t(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(addPrinter(printer(u"Office Laser")));
    ASSERT_TRUE(addPrinter(printer(u"Hollowel Ravenquill", u"Hollowel Ravenquill", u"RQPDF:")));
    // The first printer added became the default; adding the second did not change it.
    EXPECT_EQ(defaultPrinterName(), u"Office Laser");

    // Names compare without regard to case; the installed spelling is what comes back.
    EXPECT_TRUE(SetDefaultPrinterW(u"HOLLOWEL ravenquill"));
    EXPECT_EQ(defaultPrinterName(), u"Hollowel Ravenquill");
    // Unknown, empty and null names are all refused with the same error and leave the default as
    // it was.
    for (const WCHAR* bad : {u"No Such Printer", u"", static_cast<const WCHAR*>(nullptr)}) {
        EXPECT_FALSE(SetDefaultPrinterW(bad));
        EXPECT_EQ(getLastError(), uint32_t(ERROR_INVALID_PRINTER_NAME));
    }
    EXPECT_EQ(defaultPrinterName(), u"Hollowel Ravenquill");

    // Removing the default leaves the user without one; the next printer added takes its place.
    ASSERT_TRUE(deletePrinter(u"Hollowel Ravenquill"));
    EXPECT_EQ(defaultPrinterName(), u"<none>");
    ASSERT_TRUE(addPrinter(printer(u"Plotter")));
    EXPECT_EQ(defaultPrinterName(), u"Plotter");
}

TEST_F(Spooler, AddPrinterRefusesBadNamesAndDuplicates)
{
    ASSERT_TRUE(addPrinter(printer(u"Laser")));
    struct Case {
        std::u16string name;
        LONG error;
    };
    // Empty, backslash, comma, a name of 221 characters, and a duplicate that differs only in case
    // are refused; the 220-character name added later succeeds, so 220 is the longest allowed.
    const Case cases[] = {
        {u"", ERROR_INVALID_PRINTER_NAME},
        {u"a\\b", ERROR_INVALID_PRINTER_NAME},          // would be a key path
        {u"a,b", ERROR_INVALID_PRINTER_NAME},           // would break the "Device" value
        {std::u16string(221, u'x'), ERROR_INVALID_PRINTER_NAME},
        {u"LASER", ERROR_PRINTER_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(addPrinter(printer(c.name.c_str()))) << toNarrow(c.name);
        EXPECT_EQ(getLastError(), uint32_t(c.error)) << toNarrow(c.name);
    }
    EXPECT_TRUE(addPrinter(printer(std::u16string(220, u'x').c_str())));
    PrinterDefinition noPaper = printer(u"No paper");
    // A zero paper width is refused.
    noPaper.paperWidthMm = 0;
    EXPECT_FALSE(addPrinter(noPaper));
}

TEST_F(Spooler, GetDefaultPrinterReportsTheSizeItNeeds)
{
    ASSERT_TRUE(addPrinter(printer(u"Laser")));
    WCHAR buffer[6];
    // "Laser" needs 6 characters with its terminator, so a size of 5 fails, and the call writes 6
    // back into size; the retry with 6 succeeds.
    DWORD size = 5;
    EXPECT_FALSE(GetDefaultPrinterW(buffer, &size));
    EXPECT_EQ(getLastError(), winerr::InsufficientBuffer);
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(GetDefaultPrinterW(buffer, &size));
    EXPECT_EQ(std::u16string(buffer), u"Laser");
}

TEST_F(Spooler, EnumPrintersListsNameDriverAndPortWithTheDefaultMarked)
{
    // The values start at 1 to show that the empty listing succeeds and resets both to 0.
    DWORD needed = 1;
    DWORD count = 1;
    EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);

    ASSERT_TRUE(addPrinter(printer(u"Zeta", u"Hollowel Ravenquill", u"\\\\server\\share")));
    ASSERT_TRUE(addPrinter(printer(u"alpha", u"Generic", u"LPT1:")));
    // "alpha" comes before "Zeta" although it was added later, so the listing is in
    // case-insensitive name order; Zeta is marked default because it was added first.
    const std::vector<Listed> all{{u"alpha", u"Generic", u"LPT1:", false},
                                  {u"Zeta", u"Hollowel Ravenquill", u"\\\\server\\share", true}};
    EXPECT_EQ(listPrinters(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS), all);
    // CONNECTIONS alone lists every printer, and DEFAULT lists only the default.
    EXPECT_EQ(listPrinters(PRINTER_ENUM_CONNECTIONS), all);
    EXPECT_EQ(listPrinters(PRINTER_ENUM_DEFAULT), std::vector<Listed>{all[1]});

    // Too small a buffer: the size needed, nothing written.
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
    // The buffer is one byte short and filled with 0xAB so any write into it would show.
    std::vector<BYTE> small(needed - 1, 0xAB);
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, small.data(), DWORD(small.size()), &needed, &count));
    EXPECT_EQ(getLastError(), winerr::InsufficientBuffer);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(small[0], 0xAB);

    // Only level 2 is supported; level 1 fails with ERROR_INVALID_LEVEL.
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 1, nullptr, 0, &needed, &count));
    EXPECT_EQ(getLastError(), uint32_t(ERROR_INVALID_LEVEL));
}

TEST_F(Spooler, DeviceCapsGivePaperSizeInMillimetres)
{
    PrinterDefinition letter = printer(u"Letter");
    letter.paperWidthMm = 216;
    letter.paperHeightMm = 279;
    ASSERT_TRUE(addPrinter(letter));
    // The lower-case name "letter" finds "Letter", so the lookup ignores case.
    HDC dc = CreateDCW(nullptr, u"letter", nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, HORZSIZE), 216);
    EXPECT_EQ(GetDeviceCaps(dc, VERTSIZE), 279);
    EXPECT_TRUE(DeleteDC(dc));
    // The handle is gone after the first DeleteDC, so a second one fails.
    EXPECT_FALSE(DeleteDC(dc));

    EXPECT_EQ(CreateDCW(nullptr, u"Unknown", nullptr, nullptr), nullptr);
    EXPECT_EQ(getLastError(), uint32_t(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(Spooler, DriverFolderLiesUnderTheRootWithItsVersionLevel)
{
    DWORD needed = 0;
    // A null buffer makes the call fail and report the byte size; it is halved for UTF-16 units,
    // and everything from the first nul is trimmed.
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, nullptr, 0, &needed));
    std::u16string path(needed / 2, u'\0');
    ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<BYTE*>(path.data()), needed, &needed));
    path.resize(path.find(u'\0'));
    EXPECT_EQ(toNarrow(path), folder_ / "spool/drivers/w32x86");
    // Asking for the version folder creates it; ".." is refused with an empty result.
    EXPECT_EQ(toNarrow(printerDriverVersionFolder(u"3")), folder_ / "spool/drivers/w32x86/3");
    EXPECT_TRUE(fs::is_directory(folder_ / "spool/drivers/w32x86/3"));
    EXPECT_TRUE(printerDriverVersionFolder(u"..").empty());
}

// A driver program that records its arguments and the job's bytes, and ends with a chosen code.
std::string writeDriver(const TestFolder& folder, int exitCode)
{
    // The script writes its first three arguments, joined by "|", to args. It copies the fourth
    // (the spool file) to job, records that path in spoolname, and exits with the chosen code.
    const std::string path = folder / "driver.sh";
    writeText(path, "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > \"" + folder / "args" + "\"\ncp \"$4\" \""
                        + folder / "job" + "\"\necho \"$4\" > \"" + folder / "spoolname" + "\"\nexit "
                        + std::to_string(exitCode) + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

TEST_F(Spooler, PrintDocumentRunsTheDriverProgramWithTheJobAndWaitsForIt)
{
    PrinterDefinition pdf = printer(u"PDF \u00C4rger", u"Hollowel Ravenquill", u"\\\\srv\\pdf");
    pdf.driverProgram = writeDriver(folder_, 0);
    ASSERT_TRUE(addPrinter(pdf));
    // The explicit length keeps the embedded zero byte and the bytes after it.
    const std::string bytes("%PDF-1.4\n\0binary\xFF", 18);
    DWORD code = 99;
    // The lower-case name still matches, but the driver receives the installed spelling, the port
    // and the document name; code receives the driver's exit status.
    ASSERT_TRUE(printDocument(u"pdf \u00E4rger", u"Report \u00FC.pdf", bytes.data(), bytes.size(), &code));
    EXPECT_EQ(code, 0u);
    // The driver has finished when the call returns: its files are there.
    EXPECT_EQ(readText(folder_ / "args"), "PDF \u00C4rger|\\\\srv\\pdf|Report \u00FC.pdf");
    EXPECT_EQ(readText(folder_ / "job"), bytes);
    std::string spool = readText(folder_ / "spoolname");
    // Drops the newline that echo appended.
    spool.pop_back();
    EXPECT_FALSE(fs::exists(spool)) << "the spool file goes with the job";
}

TEST_F(Spooler, PrintDocumentFailures)
{
    EXPECT_FALSE(printDocument(u"Nobody", u"doc", "x", 1));
    EXPECT_EQ(getLastError(), uint32_t(ERROR_INVALID_PRINTER_NAME));

    PrinterDefinition failing = printer(u"Failing");
    failing.driverProgram = writeDriver(folder_, 3);
    ASSERT_TRUE(addPrinter(failing));
    DWORD code = 0;
    // A nonzero exit code makes printDocument fail with ERROR_PRINT_CANCELLED, and the code is
    // still reported.
    EXPECT_FALSE(printDocument(u"Failing", u"doc", "x", 1, &code));
    EXPECT_EQ(getLastError(), uint32_t(ERROR_PRINT_CANCELLED));
    EXPECT_EQ(code, 3u);

    PrinterDefinition missing = printer(u"Missing");
    missing.driverProgram = folder_ / "no-such-driver";
    ASSERT_TRUE(addPrinter(missing));
    EXPECT_FALSE(printDocument(u"Missing", u"doc", "x", 1));
    // A driver program that does not exist gives FileNotFound and leaves no spool file behind.
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    EXPECT_TRUE(fs::is_empty(folder_ / "spool/PRINTERS"));
}

} // namespace

namespace {

// A caller the server acts for sees the machine's printers in its own state: those it lacks are
// added (the first becoming its default), what it has stays, and the files are the caller's.
TEST_F(Spooler, ACallerGetsTheMachinesPrintersItLacks)
{
    // Acting as uid 65534 requires root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting for another account needs root";
    ASSERT_TRUE(addPrinter(printer(u"Hollowel Ravenquill", u"Hollowel Ravenquill", u"RQPDF:")));
    ASSERT_TRUE(addPrinter(printer(u"Second", u"Hollowel Ravenquill", u"RQPDF:")));
    const std::string machineDrivers = toNarrow(printerDriverVersionFolder(u"3"));
    ASSERT_FALSE(machineDrivers.empty());
    // A plain file and a symlink are placed in the machine driver folder to check how each is
    // copied to the caller.
    writeText(machineDrivers + "/hlwconf.ini", "[settings]\n");
    fs::create_symlink("/usr/bin/true", machineDrivers + "/hlwview.exe");

    // An account of its own: uid 65534 with a home of its own (the test folder is root's root, which
    // stays closed to others).
    const SharedTestFolder shared;
    ASSERT_FALSE(shared.path.empty());
    const std::string& homes = shared.path;
    const auto caller = testCaller(65534, homes + "/home", "nobody");
    fs::create_directories(caller->home);
    // The caller must own its home so files written there while acting as the caller can succeed.
    ASSERT_EQ(chown(caller->home.c_str(), 65534, 65534), 0);

    // Spooler calls inside this scope work on the caller's own state rather than the machine's.
    ActAsCaller scope(caller);
    ASSERT_TRUE(scope.ok());
    // The caller has one printer of that name already, with a port of its own: it stays.
    ASSERT_TRUE(addPrinter(printer(u"Second", u"Generic", u"LPT9:")));
    EXPECT_TRUE(shareMachinePrintersWithCaller());
    // Only the missing "Hollowel Ravenquill" is added and is not made default; the caller's
    // "Second" keeps its Generic driver, its LPT9: port and its default mark.
    EXPECT_EQ(listPrinters(PRINTER_ENUM_LOCAL),
              (std::vector<Listed>{{u"Hollowel Ravenquill", u"Hollowel Ravenquill", u"RQPDF:", false},
                                   {u"Second", u"Generic", u"LPT9:", true}}));
    const std::string drivers = caller->home + "/.local/share/ravenquill/spool/drivers/w32x86/3";
    EXPECT_EQ(readText(drivers + "/hlwconf.ini"), "[settings]\n");
    // The symlink is copied as a link to the same target, not as the target's contents.
    EXPECT_EQ(fs::read_symlink(drivers + "/hlwview.exe"), "/usr/bin/true");
    struct stat info {};
    ASSERT_EQ(stat((drivers + "/hlwconf.ini").c_str(), &info), 0);
    // Copied files belong to the caller's uid.
    EXPECT_EQ(info.st_uid, 65534u);
    // A second call finds nothing to add.
    EXPECT_TRUE(shareMachinePrintersWithCaller());
    EXPECT_EQ(listPrinters(PRINTER_ENUM_LOCAL).size(), 2u);
}

} // namespace
