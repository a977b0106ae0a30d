/*
 * Tests printer discovery and per-printer settings on a machine of the test's own. The Discovery
 * fixture installs four printers whose driver names match the product name exactly, match only in
 * case, only begin with it, or differ. Its tests check listing, port lookup, settings resolution
 * and default-printer handling against those printers. StringMap is tested alone for its pair cap
 * and case-insensitive names. PrinterKeys checks key defaults, layering of the configuration file,
 * key path limits, value deletion and driver-folder paths. The last test runs the print command as
 * a child process and compares its merged output and exit code.
 */
#include "printjob/printers.h"

#include "printjob/printmachine.h"
#include "support/peer.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Adds one printer through addPrinter. ASSERT_TRUE inside a void helper only returns from this
// helper on failure, so SetUp and the test body still run and report their own failures.
void install(const char16_t* name, const char16_t* driver, const char16_t* port)
{
    PrinterDefinition p;
    p.name = name;
    p.driverName = driver;
    p.port = port;
    ASSERT_TRUE(addPrinter(p));
}

class Discovery : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so folder_ already exists when these printers are
    // installed.
    void SetUp() override
    {
        install(u"Office Laser", u"HP LaserJet", u"\\\\srv\\laser");
        install(u"Hollowel Ravenquill", u"Hollowel Ravenquill", u"RQPDF:");
        install(u"Invoices", u"HOLLOWEL RAVENQUILL", u"\\\\srv\\invoices");
        install(u"Lookalike", u"Hollowel Ravenquill Pro", u"LPT9:");
    }
    TestFolder folder_;
};

TEST_F(Discovery, ListWalkFindsEveryDriverThatBeginsWithTheProductName)
{
    HlwPrintersList list;
    list.collect();
    // Only the three drivers that begin with the product name are listed, in the order they were
    // installed; the first printer's driver differs and is left out.
    EXPECT_EQ(list.names(), (std::vector<std::u16string>{u"Hollowel Ravenquill", u"Invoices", u"Lookalike"}));
    // A UNC port is the address, with "," for "\"; other printers are reached by name.
    EXPECT_EQ(list.addresses(),
              (std::vector<std::u16string>{u"Hollowel Ravenquill", u",,srv,invoices", u"Lookalike"}));
}

TEST_F(Discovery, FindPortWantsTheExactProductDriver)
{
    struct Case {
        const char16_t* wanted;
        const char16_t* found;
    };
    // Each port form has to resolve alike: backslash UNC, comma form, different case, and a
    // lowercase local port. A driver that only begins with the product name must not count.
    const Case cases[] = {
        {u"\\\\srv\\invoices", u"Invoices"},
        {u",,srv,invoices", u"Invoices"},
        {u",,SRV,Invoices", u"Invoices"},
        {u"rqpdf:", u"Hollowel Ravenquill"},
        {u"LPT9:", u""},          // driver name only begins with the product's
        {u"\\\\srv\\laser", u""}, // another driver
        {u",,nowhere", u""},
    };
    for (const Case& c : cases) {
        FindPort finder(c.wanted);
        // `*c.found != 0` turns an empty expected name into false, so enumPrinters must report a
        // hit exactly when a printer is expected.
        EXPECT_EQ(enumPrinters(finder), *c.found != 0) << toNarrow(c.wanted);
        EXPECT_EQ(finder.printerName(), c.found) << toNarrow(c.wanted);
    }
}

TEST_F(Discovery, SettingsFromAPortResolveThePrinterAndKeyOnThePort)
{
    struct Case {
        const char16_t* text;
        const char16_t* printer;
        const char16_t* keyName;
    };
    // The key name is the port in comma form even when no printer owns it, as with the unknown
    // port. Empty text falls back to the product printer for both the printer and the key.
    const Case cases[] = {
        {u"\\\\srv\\invoices", u"Invoices", u",,srv,invoices"},
        {u",,srv,invoices", u"Invoices", u",,srv,invoices"},
        {u"\\\\unknown\\port", u"", u",,unknown,port"},
        {u"Invoices", u"Invoices", u"Invoices"},
        {u"", u"Hollowel Ravenquill", u"Hollowel Ravenquill"}, // no printerName value yet
    };
    for (const Case& c : cases) {
        PrinterSettings settings(c.text);
        EXPECT_EQ(settings.printerName(), c.printer) << toNarrow(c.text);
        EXPECT_EQ(settings.keyName(), c.keyName) << toNarrow(c.text);
    }
    // What a job stores as the printer last used is the unresolved port text.
    PrinterSettings byPort(u",,srv,invoices");
    // saveAsDefaultName stores the text it was given, so a settings object built without text
    // reads back the comma-form port and not the printer it resolves to.
    ASSERT_TRUE(byPort.saveAsDefaultName());
    EXPECT_EQ(PrinterSettings().printerName(), u",,srv,invoices");
}

TEST_F(Discovery, DefaultProductPrinterIsTheStandardOneWhenInstalled)
{
    EXPECT_EQ(defaultProductPrinterName(), u"Hollowel Ravenquill");
    ASSERT_TRUE(deletePrinter(u"Hollowel Ravenquill"));
    EXPECT_EQ(defaultProductPrinterName(), u"Hollowel Ravenquill"); // no printerName value: the standard name
    PrinterSettings invoices(u"Invoices");
    ASSERT_TRUE(invoices.saveAsDefaultName());
    EXPECT_EQ(defaultProductPrinterName(), u"Invoices");
}

TEST_F(Discovery, DefaultPrinterGetAndSet)
{
    char16_t buffer[260];
    DWORD count = 260;
    // The buffer holds 260 characters, which is plenty for the default printer's name.
    ASSERT_TRUE(getDefaultPrinter(buffer, count));
    EXPECT_EQ(std::u16string(buffer), u"Office Laser");
    count = 5;
    // A count of 5 is too small. The call fails and reports 13 in count: the 12 characters of
    // "Office Laser" plus one.
    EXPECT_FALSE(getDefaultPrinter(buffer, count));
    EXPECT_EQ(count, 13u);

    DiagFile diag(folder_);
    // The lowercase name is accepted and the default becomes the installed spelling, so names
    // match without regard to case.
    EXPECT_TRUE(DPSetDefaultPrinter(u"invoices"));
    EXPECT_EQ(currentDefaultPrinter(), u"Invoices");
    EXPECT_FALSE(DPSetDefaultPrinter(u"Nobody"));
    EXPECT_FALSE(DPSetDefaultPrinter(nullptr));
    EXPECT_EQ(currentDefaultPrinter(), u"Invoices");
    const auto lines = diag.lines();
    // There are two failed calls, each writing its message and the system text. That gives four
    // lines, with the messages at 0 and 2.
    ASSERT_EQ(lines.size(), 4u); // each message is followed by the system text
    EXPECT_EQ(lines[0], "DPSetDefaultPrinter - fnSetDefaultPrinter failed");
    EXPECT_EQ(lines[2], "DPSetDefaultPrinter - null printername");
}

TEST(StringMap, HoldsAtMost190PairsWithNamesCaseInsensitive)
{
    TestFolder folder;
    DiagFile diag(folder);
    StringMap map;
    // Fills the table to exactly its 190-pair cap, so the next new name is refused.
    for (int i = 0; i < 190; ++i)
        ASSERT_TRUE(map.set(toWide("name" + std::to_string(i)), u"v"));
    EXPECT_FALSE(map.set(u"one too many", u"v"));
    // The channel drops the blank at the end of the line.
    EXPECT_EQ(diag.lines(), std::vector<std::string>{"Help!! too many parms"});
    // A name already there is still updated when the table is full; a null value is "".
    EXPECT_TRUE(map.set(u"NAME7", nullptr));
    ASSERT_NE(map.find(u"name7"), nullptr);
    EXPECT_EQ(*map.find(u"name7"), u"");
    // Updating through "NAME7" leaves the stored spelling of the name as it was first set.
    EXPECT_EQ(map.at(7).first, u"name7");
    // Removing moves the later entries up one place.
    EXPECT_TRUE(map.remove(u"Name3"));
    EXPECT_EQ(map.at(3).first, u"name4");
    EXPECT_TRUE(map.set(u"one too many", u"v"));
    EXPECT_EQ(map.size(), 190u);
}

// Gives the PrintMachine fixture its own suite name for these key tests.
class PrinterKeys : public PrintMachine {};

TEST_F(PrinterKeys, ANewKeyGetsItsDefaultsOnceAndAnExistingKeyIsNeverTouched)
{
    PrinterSettings settings(u"Hollowel Ravenquill");
    // The first write through a new settings object creates the product printer's key and fills in
    // the defaults checked below.
    ASSERT_TRUE(settings.setDword(u"DoPrint", 0));
    const char16_t* key = kProductKeyPath;
    struct DwordCase {
        const char16_t* name;
        DWORD value;
    };
    for (const DwordCase& c : {DwordCase{u"NextAction", 3}, {u"SaveFilenameAction", 3}, {u"resIndex", 3},
                               {u"jpegImageQuality", 90}, {u"imageDPI", 600}, {u"TrimNameChar", 45},
                               {u"showLorvaneButton", 0}, {u"DoPrint", 0}})
        EXPECT_EQ(userDword(key, c.name), c.value) << toNarrow(c.name);
    EXPECT_EQ(userString(key, u"DefaultSaveFilename"), u"{DOC}.pdf");
    EXPECT_EQ(userString(key, u"DefaultSaveDir"), toWide(path("data/Ravenquill")));
    EXPECT_EQ(userString(key, u"LastDir"), toWide(path("Documents")));
    EXPECT_EQ(userString(key, u"ExecCmdLine"),
              toWide(path("spool/drivers/w32x86/3/hlwview.exe") + " -nav=\"%s\" -docname=\"%s\""));
    // The parent key also receives the printerName value.
    EXPECT_EQ(userString(u"Software\\Ravenquill", u"printerName"), u"Hollowel Ravenquill");

    // A changed default stays changed: the defaults come only with the key.
    setUserDword(key, u"imageDPI", 1200);
    PrinterSettings again(u"Hollowel Ravenquill");
    ASSERT_TRUE(again.setDword(u"DoPrint", 1));
    EXPECT_EQ(userDword(key, u"imageDPI"), 1200u);
    // Only the one value this object wrote is in its table; the key's defaults are not loaded into
    // it.
    EXPECT_EQ(again.settings().size(), 1u);
}

TEST_F(PrinterKeys, ConfigurationFileLayersInitThenThePrintersOwnSection)
{
    // Values from [init] are written first, then overridden by the section named by the key (the
    // comma-form port). Oversized and empty entries show how values are typed.
    writeText(path("spool/drivers/w32x86/3/hlwconf.ini"),
              "[init]\nimageDPI=300\nresIndex=300dpi\nEmpty=\nnoequals\nBig=4294967296\nMax=4294967295\n"
              "[,,srv,invoices]\nimageDPI=150\nOwn=yes\n[Other]\nimageDPI=72\n");
    install(u"Invoices", u"Hollowel Ravenquill", u"\\\\srv\\invoices");
    PrinterSettings settings(u",,srv,invoices");
    ASSERT_TRUE(settings.setDword(u"DoPrint", 0));
    const char16_t* key = u"Software\\Ravenquill\\,,srv,invoices";
    EXPECT_EQ(userDword(key, u"imageDPI"), 150u);
    EXPECT_EQ(userString(key, u"resIndex"), u"300dpi");
    EXPECT_EQ(userString(key, u"Own"), u"yes");
    EXPECT_EQ(userDword(key, u"Max"), 4294967295u);
    // 4294967296 is one past the largest DWORD, so it stays a string, while "Max" becomes a DWORD.
    EXPECT_EQ(userString(key, u"Big"), u"4294967296"); // too big for a DWORD: kept as written
    EXPECT_FALSE(userDword(key, u"Empty") || userString(key, u"Empty"));
    EXPECT_EQ(userDword(key, u"jpegImageQuality"), 90u); // a default the file leaves alone

    // Reading alone fills the table and writes nothing.
    PrinterSettings reader(u"Other");
    EXPECT_TRUE(reader.loadPrinterConfig(false, nullptr));
    ASSERT_NE(reader.settings().find(u"imageDPI"), nullptr);
    EXPECT_EQ(*reader.settings().find(u"imageDPI"), u"72");
    EXPECT_FALSE(userDword(u"Software\\Ravenquill\\Other", u"imageDPI"));
    // Naming a section that the file lacks makes the load fail.
    EXPECT_FALSE(reader.loadPrinterConfig(false, u"Missing"));
}

TEST_F(PrinterKeys, KeyPathsBeyond259CharactersAreNotOpened)
{
    // The key path is "Software\\Ravenquill\\" (20 characters) plus the name. 239 characters make
    // 259 and fit; 240 make 260 and are refused.
    PrinterSettings longName(std::u16string(240, u'p'));
    EXPECT_FALSE(openPrinterKey(longName, KEY_QUERY_VALUE));
    EXPECT_FALSE(longName.setDword(u"DoPrint", 1));
    PrinterSettings fits(std::u16string(239, u'p'));
    EXPECT_TRUE(fits.setDword(u"DoPrint", 1));
}

TEST_F(PrinterKeys, DeleteValueCountsAMissingValueAsDeleted)
{
    PrinterSettings settings(u"Hollowel Ravenquill");
    ASSERT_TRUE(settings.setString(u"OfficePrintGui", u"1"));
    // Deletion matches the value's name without regard to case and removes it from both the table
    // and the registry.
    EXPECT_TRUE(settings.deleteValue(u"officeprintgui"));
    EXPECT_EQ(settings.settings().find(u"OfficePrintGui"), nullptr);
    EXPECT_FALSE(userString(kProductKeyPath, u"OfficePrintGui"));
    // Deleting a value that is already gone still returns true.
    EXPECT_TRUE(settings.deleteValue(u"OfficePrintGui"));
}

TEST_F(PrinterKeys, DriverFolderFilesRespectTheirLimits)
{
    std::u16string folder;
    ASSERT_TRUE(getPrinterDriverDir(folder, 260));
    EXPECT_EQ(toNarrow(folder), path("spool/drivers/w32x86/3/"));
    // A capacity equal to the folder's length is too small.
    EXPECT_FALSE(getPrinterDriverDir(folder, folder.size()));
    std::u16string file;
    // "hlwview.exe" is 11 characters, so the size must exceed the joined length by one, as with 13
    // for the 12-character name above.
    EXPECT_TRUE(driverDirFile(file, folder.size() + 12, u"hlwview.exe"));
    EXPECT_FALSE(driverDirFile(file, folder.size() + 11, u"hlwview.exe"));
    // Another root is another machine, with a driver folder of its own.
    TestFolder other;
    // Creating a new TestFolder changes the machine root, so the same query now yields a folder
    // under `other`.
    ASSERT_TRUE(getPrinterDriverDir(folder, 260));
    EXPECT_EQ(toNarrow(folder), other / "spool/drivers/w32x86/3/");
}

// The print command's failures carry the system's text of the code, never an empty one.
TEST(PrintCommand, FailuresNameTheirCause)
{
    struct Case {
        const char* name;
        std::string arguments;
        const char* message;
    };
    // With no printers installed, both the install and the print paths fail for reasons of their
    // own.
    TestFolder folder; // a machine without printers
    writeText(folder / "doc.txt", "text");
    const Case cases[] = {
        {"invalid printer name", " --install 'a,b'", "rqprint: cannot add the printer: The printer name is invalid. (1801)\n"},
        {"no default printer to print on", " '" + (folder / "doc.txt") + "'", "rqprint: there is no default printer\n"},
    };
    for (const Case& c : cases) {
        // " 2>&1" merges stderr into the captured output, so the exact message text can be
        // compared.
        const PeerResult result = runPeer(RQPRINT_PATH + c.arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_EQ(result.output, c.message) << c.name;
    }
}

} // namespace
