// The command line of the printing tool: switch names, options from the command line, the printer
// key or their defaults, the output name when none is given, the route an input takes, and the
// printer check.
#include "pagereel/vanecaster.h"

#include "base/text.h"
#include "printjob/printers.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"
#include "support/exmessage.h"

#include <gtest/gtest.h>

namespace {

// The product printer's name, used as the default printer argument and as the printer whose
// settings key holds ToPdfLinks.
const std::u16string kProduct(kProductPrinterName);

// Builds an argument list with every positional slot filled: program, input, output, printer, then
// the switches. The switches must come after the printer, because a switch placed right after the
// input is taken as the output path instead.
std::vector<std::u16string> commandLine(std::vector<std::u16string> switches, std::u16string printer = kProduct)
{
    std::vector<std::u16string> args{u"vanecaster", u"in.pdf", u"out.pdf", std::move(printer)};
    args.insert(args.end(), switches.begin(), switches.end());
    return args;
}

// Whether the last-error text is this file's logError line with `message` (line numbers aside).
bool logged(const std::string& message)
{
    // The line number sits between the fixed prefix and the " - message\n" suffix, so only the two
    // ends are compared. For example, "Insufficient parameters specified" must end the text as " -
    // Insufficient parameters specified\n".
    const std::string text = lastErrorTextCopy();
    return text.starts_with("Error: vanecaster.cpp line ") && text.ends_with(" - " + message + "\n");
}

class Options : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        // Logging an empty string here, as before later checks that expect an empty last-error
        // text, makes each test start without an error left over from earlier.
        debugLog("%s", "");
    }
};

// The "ToPdf" prefix must match exactly, including its case; the rest follows "/". A name shorter
// than the prefix, such as "ToPd", is rejected with the same message.
TEST(SwitchNames, ThePrefixIsCutAndCheckedExactly)
{
    EXPECT_EQ(paramSwitchName(u"ToPdfLinks"), u"/Links");
    EXPECT_EQ(paramSwitchName(u"ToPdfPrintTimeoutMs"), u"/PrintTimeoutMs");
    EXPECT_EQ(messageOf([] { paramSwitchName(u"topdfLinks"); }), "Unsupported Param name");
    EXPECT_EQ(messageOf([] { paramSwitchName(u"ToPd"); }), "Unsupported Param name");
}

// A value is looked up first as a command-line switch, then in the product printer's key, and last
// falls back to the default passed to getParam.
TEST_F(Options, CommandLineOverPrinterKeyOverDefault)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> switches;
        const char16_t* keyValue; // ToPdfLinks in the printer key; null: absent
        std::u16string expected;
    };
    // "/LINKSNO" matches case-insensitively and gives "0", and "Yes" gives "1". A bare switch with
    // no following argument falls through to the key. The argument after a switch is taken
    // verbatim, even another switch. "/linksx" is not a variant of the switch.
    const Case cases[] = {
        {"default", {}, nullptr, u"1"},
        {"printer key", {}, u"0", u"0"},
        {"switch and value over the key", {u"/links", u"7x"}, u"0", u"7x"},
        {"no appended, any case", {u"/LINKSNO"}, u"1", u"0"},
        {"yes appended", {u"/LinksYes"}, u"0", u"1"},
        {"a switch as the last argument has no value", {u"/links"}, u"0", u"0"},
        {"the next argument is the value, whatever it is", {u"/links", u"/linksno"}, nullptr, u"/linksno"},
        {"the first hit wins", {u"/linksno", u"/links", u"1"}, nullptr, u"0"},
        {"other options do not count", {u"/bookmarksno", u"/linksx"}, nullptr, u"1"},
    };
    for (const Case& c : cases) {
        // Each case sets or deletes the key, so a value from the previous case never leaks into
        // the next.
        if (c.keyValue)
            setUserString(kProductKeyPath, u"ToPdfLinks", c.keyValue);
        else
            PrinterSettings(kProduct).deleteValue(u"ToPdfLinks");
        const Vanecaster job(u"", commandLine(c.switches));
        EXPECT_EQ(job.getParam(u"ToPdfLinks", u"1"), c.expected) << c.name;
    }
    const Vanecaster job(u"", commandLine({}));
    EXPECT_EQ(messageOf([&] { job.getParam(u"", u"1"); }), "Empty param name");
    // The empty-name failure is thrown, not logged, so the last-error text stays empty.
    EXPECT_EQ(lastErrorTextCopy(), "") << "a product printer passes the check";
}

TEST_F(Options, NumbersAreReadAsWcstolReadsThem)
{
    struct Case {
        std::u16string value;
        int expected;
    };
    // As with wcstol: leading blanks and a sign are accepted, and parsing stops at the first
    // non-digit ("  -12abc" gives -12), while "abc" gives 0. Empty text and values outside the
    // 32-bit int range give the default. INT_MIN is written as -2147483647 - 1 because the literal
    // 2147483648 is not an int.
    const Case cases[] = {
        {u"5000", 5000}, {u"  -12abc", -12}, {u"+7", 7},           {u"abc", 0},
        {u"", 30000},    {u"2147483647", 2147483647},              {u"2147483648", 30000},
        {u"-2147483648", -2147483647 - 1},                         {u"99999999999999999999", 30000},
    };
    for (const Case& c : cases) {
        const Vanecaster job(u"", commandLine({u"/navtimeoutms", c.value}));
        EXPECT_EQ(job.getIntParam(u"ToPdfNavTimeoutMs", 30000), c.expected) << toNarrow(c.value);
    }
}

TEST_F(Options, PositionalArgumentsAndThePrinterCheck)
{
    // An input followed directly by a switch: the switch is the output and its value the printer.
    const Vanecaster early(u"", {u"vanecaster", u"in.docx", u"/links", u"0"});
    // "/links" fills the output slot and "0" the printer slot. "0" fails the product-printer
    // check, so the printer name stays empty.
    EXPECT_EQ(early.outputPath(), u"/links");
    EXPECT_EQ(early.printerName(), u"");
    EXPECT_TRUE(logged("[0] is not a Ravenquill printer name\n")) << lastErrorTextCopy();

    debugLog("%s", "");
    const Vanecaster twoArgs(u"", {u"vanecaster", u"in.docx", u"out.pdf"});
    EXPECT_EQ(twoArgs.printerName(), kProduct) << "the default product printer";
    // The printer check ignores case.
    const Vanecaster anyCase(u"", {u"vanecaster", u"in.docx", u"out.pdf", u"HOLLOWEL ravenquill"});
    EXPECT_EQ(anyCase.printerName(), u"HOLLOWEL ravenquill");
    EXPECT_EQ(lastErrorTextCopy(), "");

    // A printer that is not a product printer fails convert() and leaves the default printer
    // untouched.
    Vanecaster notOurs(u"", commandLine({}, u"Office Laser"));
    EXPECT_FALSE(notOurs.convert());
    EXPECT_TRUE(logged("Insufficient parameters specified")) << lastErrorTextCopy();
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser") << "nothing was changed";
}

TEST_F(Options, TheOutputNameWhenNoneIsGiven)
{
    struct Case {
        std::u16string input;
        bool exists;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"C:\\in\\Report.final.doc", true, u"./Report.final.pdf"},
        {u"/data/Quarterly report.txt", true, u"./Quarterly report.pdf"},
        {u"notes", true, u"./notes.pdf"},
        {u"http://host/a.html", false, u"http_host_a_html.pdf"},
        {u"https://host/", false, u"https_host_.pdf"},
        {u"//x--y", false, u"x_y.pdf"},
        {u"caf\u00e9 menu", false, u"caf_menu.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(derivedOutputPath(c.input, c.exists), c.expected) << toNarrow(c.input);

    // The constructor tests the input's existence itself.
    const std::string existing = path("Report.final.doc");
    // The file must exist on disk for the constructor to choose the "./" form.
    writeText(existing, "x");
    EXPECT_EQ(Vanecaster(u"", {u"vanecaster", toWide(existing)}).outputPath(), u"./Report.final.pdf");
    EXPECT_EQ(Vanecaster(u"", {u"vanecaster", toWide(path("gone.doc"))}).outputPath(),
              derivedOutputPath(toWide(path("gone.doc")), false));
}

TEST(Routes, SchemeThenSuffix)
{
    struct Case {
        const char16_t* input;
        Route route;
    };
    // The scheme is checked first and ignores case, but "file:/x", with a single slash, is not
    // taken as one. The suffix is then matched case-insensitively. Anything else, including .pdf,
    // .txt, "http.txt" and "mailto:", goes to Shell.
    const Case cases[] = {
        {u"HTTP://host/doc.pdf", Route::Html}, {u"https://h/x", Route::Html},   {u"ftp://h/file", Route::Html},
        {u"FILE:///tmp/a.txt", Route::Html},   {u"file:/x", Route::Shell},      {u"C:\\a.HTML", Route::Html},
        {u"page.htm", Route::Html},            {u"a.Doc", Route::Word},         {u"a.docx", Route::Word},
        {u"a.xls", Route::Excel},              {u"a.XLSX", Route::Excel},       {u"a.ppt", Route::PowerPoint},
        {u"a.pptx", Route::PowerPoint},        {u"C:\\a.pdf", Route::Shell},    {u"notes.txt", Route::Shell},
        {u"http.txt", Route::Shell},           {u"mailto:someone", Route::Shell},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseRoute(c.input), c.route) << toNarrow(c.input);
}

} // namespace
