/*
 * Turns the command line into an input path, an output path and a printer name, then checks the
 * printer against the product's printer list. Options come from a switch on the command line, else
 * from the printer's registry key, else from a default. convert runs runJob, which makes the
 * printer the default, arms the job, sends the input down the route its scheme or suffix picks,
 * post-processes a success, then disarms and restores the default printer. Every failure is
 * written through logError into the last-error text, which is the job's only report. The free
 * helpers choose the route, derive output names, parse numbers and build the usage text.
 */
#include "pagereel/vanecaster.h"

#include "base/ex.h"
#include "base/text.h"
#include "pagereel/shellexec.h"
#include "platform/process/fileops.h"
#include "pagereel/regvalue.h"
#include "printjob/printers.h"
#include "printjob/utilities.h"

#include <climits>

namespace {

// Removed from an option's full name to form its switch: "ToPdfLinks" becomes "/Links".
constexpr std::u16string_view kOptionPrefix = u"ToPdf";

bool isAsciiAlnum(char16_t c)
{
    // Only ASCII counts, so accented letters and other non-ASCII characters are treated as
    // separators by derivedOutputPath.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// The printer key's string value `name`, when the key opens and the value reads.
std::optional<std::u16string> printerKeyString(const std::u16string& printerName, std::u16string_view name)
{
    PrinterSettings settings(printerName);
    UserRegistryKey key = openPrinterKey(settings, KEY_QUERY_VALUE);
    const std::optional<RegistryValue> value = readRegistryValue(key.key(), std::u16string(name).c_str());
    // A value that is missing or is not REG_SZ (a DWORD, for example) gives nullopt, so the caller
    // falls back to its default.
    if (!value || value->type != REG_SZ)
        return std::nullopt;
    return registryText(*value);
}

} // namespace

Route chooseRoute(std::u16string_view input)
{
    // Checked before the suffixes, so a web input goes to Html even when it ends in ".doc".
    if (isWebInput(input))
        return Route::Html;
    // The suffixes are compared without regard to case: "Report.DOCX" goes to Word, and ".txt" or
    // a name with no suffix falls through to Shell.
    if (endsWithNoCase(input, u".doc") || endsWithNoCase(input, u".docx"))
        return Route::Word;
    if (endsWithNoCase(input, u".xls") || endsWithNoCase(input, u".xlsx"))
        return Route::Excel;
    if (endsWithNoCase(input, u".ppt") || endsWithNoCase(input, u".pptx"))
        return Route::PowerPoint;
    return Route::Shell;
}

std::u16string paramSwitchName(std::u16string_view fullName)
{
    // The prefix comparison is case-sensitive, so "topdfLinks" throws; "ToPdf" alone gives "/".
    if (fullName.size() < kOptionPrefix.size() || fullName.substr(0, kOptionPrefix.size()) != kOptionPrefix)
        throw Ex("vanecaster", __LINE__, "Unsupported Param name");
    std::u16string name(u"/");
    name += fullName.substr(kOptionPrefix.size());
    return name;
}

std::u16string derivedOutputPath(std::u16string_view input, bool inputExists)
{
    if (inputExists) {
        // The file name after the last separator, without its last extension.
        const size_t separator = input.find_last_of(u"/\\");
        // Traced: "C:\in\report.v2.docx" gives "report.v2.docx", the last dot trims it to
        // "report.v2", and the result is "./report.v2.pdf".
        std::u16string_view name = separator == std::u16string_view::npos ? input : input.substr(separator + 1);
        const size_t dot = name.rfind(u'.');
        if (dot != std::u16string_view::npos)
            name = name.substr(0, dot);
        return u"./" + std::u16string(name) + u".pdf";
    }
    std::u16string output;
    for (char16_t c : input) {
        if (isAsciiAlnum(c))
            output += c;
        else if (!output.empty() && output.back() != u'_')
            output += u'_';
    }
    return output + u".pdf";
}

bool readLongNumber(std::u16string_view text, int& number)
{
    size_t i = 0;
    // The blanks are space and '\t' through '\r', the same set isspace accepts.
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    long long value = 0;
    // Stops at the first non-digit: "12ab" reads as 12, and "abc" reads as 0 with success.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // The check stops the loop before a long digit string can overflow long long. The limit is
        // one above INT_MAX so that "-2147483648" still passes; "2147483648" passes here but is
        // refused below.
        if (value > 1LL + INT_MAX)
            return false;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return false;
    // number is written only on success, so on failure the caller's variable keeps its value.
    number = int(value);
    return true;
}

std::string usageText(std::u16string_view programName)
{
    struct OptionHelp {
        const char16_t* name;
        const char* hint;
        const char* text;
        std::vector<const char*> more;
    };
    static const char* const kOnOff = "1 to enable, 0 to disable.  Defaults to 1.";
    // Each name goes through paramSwitchName, so a name without the exact "ToPdf" prefix would
    // make building the usage text throw.
    const OptionHelp options[] = {
        {u"ToPdfLinks", " <1|0>", "Enable/disable clickable links in PDF.", {kOnOff, "For HTML, Word, PowerPoint files."}},
        {u"ToPdfBookmarks", " <1|0>", "Enable/disable bookmarks in PDF", {kOnOff, "For Word, PowerPoint files."}},
        {u"ToPdfPostProcessing", " <1|0>", "Enable/disable post processing.", {kOnOff}},
        {u"ToPdfScript", " <1|0>", "Enable/disable javascript.", {kOnOff, "For HTML files."}},
        {u"ToPdfNavTimeoutMs", " <number>", "Navigation timeout in milliseconds", {"For HTML files."}},
        {u"ToPdfPrintTimeoutMs", " <number>", "Print timeout in milliseconds.", {}},
    };
    std::string text = "Usage:\n";
    text += formatText("%s%s <input path> [output path] [printer name] [options]\n\n",
                       toNarrow(programName).c_str(), "");
    text += "<input path>             Required. Path to the file to be converted to pdf.\n\n";
    text += "[output path]            Optional. Path to the PDF file to be created.\n";
    text += "                         By default pdf file will be created in current dir.\n\n";
    text += "[printer name]           Optional, unless there are options set, then it must be present. Defaults to "
            "\"Hollowel Ravenquill\"\n\n";
    text += "[options]                Optional. optionName <number>\n";
    for (const OptionHelp& option : options) {
        const std::string first = toNarrow(paramSwitchName(option.name)) + option.hint;
        // The switch and its hint are padded to 24 columns; continuation lines pass an empty first
        // column so they line up under the description.
        text += formatText("%-24s %s\n", first.c_str(), option.text);
        for (const char* line : option.more)
            text += formatText("%-24s %s\n", "", line);
    }
    return text;
}

Vanecaster::Vanecaster(std::u16string commandLine, std::vector<std::u16string> args)
    : commandLine_(std::move(commandLine))
    , args_(std::move(args))
{
    // The members stay empty, so runJob later stops with "Insufficient parameters specified".
    if (args_.size() < 2) {
        logError(__FILE__, __LINE__, u"Input file path parameter not present\n");
        return;
    }
    setInputPath(args_[1]);
    if (args_.size() >= 3)
        setOutputPath(args_[2]);
    else
        setOutputPath(derivedOutputPath(args_[1], GetFileAttributesW(args_[1].c_str()) != INVALID_FILE_ATTRIBUTES));
    setPrinterName(args_.size() >= 4 ? args_[3] : defaultProductPrinterName());

    HlwPrintersList printers;
    printers.collect();
    // Compared without regard to case against the printers collect() found; a match leaves the
    // name as given.
    for (const std::u16string& name : printers.names())
        if (equalsNoCase(name, printerName()))
            return;
    logError(__FILE__, __LINE__, u"[" + printerName() + u"] is not a Ravenquill printer name\n");
    // Clearing the name makes runJob refuse the job even if convert were called despite the logged
    // error.
    setPrinterName(u"");
}

std::u16string Vanecaster::getParam(std::u16string_view fullName, std::u16string_view defaultText) const
{
    if (fullName.empty())
        throw Ex("vanecaster", __LINE__, "Empty param name");
    const std::u16string switchName = paramSwitchName(fullName);
    // The program name and the three positional arguments are scanned as well, and the first
    // matching form wins. A bare switch in last place has no value, so it is passed over and the
    // scan goes on.
    for (size_t i = 0; i < args_.size(); ++i) {
        const std::u16string& arg = args_[i];
        if (equalsNoCase(arg, switchName)) {
            if (i + 1 < args_.size())
                return args_[i + 1];
        } else if (equalsNoCase(arg, switchName + u"no")) {
            return u"0";
        } else if (equalsNoCase(arg, switchName + u"yes")) {
            return u"1";
        }
    }
    // The registry value is read under the full name, for example "ToPdfLinks", not the switch
    // name.
    return printerKeyString(printerName(), fullName).value_or(std::u16string(defaultText));
}

int Vanecaster::getIntParam(std::u16string_view fullName, int defaultNumber) const
{
    const std::u16string text = getParam(fullName, u"");
    int number = 0;
    // Empty or out-of-range text gives the default, but non-numeric text such as "abc" gives 0,
    // because readLongNumber accepts it.
    if (text.empty() || !readLongNumber(text, number))
        return defaultNumber;
    return number;
}

bool Vanecaster::convert()
{
    const bool ok = runJob();
    // Ravenhost takes an empty "ToPdfError" for a file written: a failure must never leave it empty.
    if (!ok && lastErrorTextCopy().empty())
        logError(__FILE__, __LINE__, u"Printing [" + inputPath() + u"] failed");
    return ok;
}

bool Vanecaster::runJob()
{
    if (inputPath().empty() || outputPath().empty() || printerName().empty()) {
        logError(__FILE__, __LINE__, u"Insufficient parameters specified");
        return false;
    }
    // This returns before armJob, so there is no job state or default printer to undo.
    if (!makePrinterDefault(printerName()))
        return false;
    armJob();
    bool ok = runRoute();
    // A route can return true and still log an error; the text decides.
    if (!lastErrorTextCopy().empty())
        ok = false;
    // Post-processing runs only after a success and is on unless the option is 0.
    if (ok)
        ok = postProcess(getIntParam(u"ToPdfPostProcessing", 1) != 0, outputPath());
    // Cleanup runs whether or not the route and post-processing succeeded.
    disarmJob();
    restoreDefaultPrinter();
    pumpMessages();
    return ok;
}

bool Vanecaster::runRoute()
{
    switch (chooseRoute(inputPath())) {
    case Route::Html:
        return printHtml() >= 0;
    case Route::Word:
        return printWord();
    case Route::Excel:
        return printExcel();
    case Route::PowerPoint:
        return printPowerPoint();
    case Route::Shell:
        break;
    }
    return printThroughShell();
}

bool Vanecaster::printThroughShell()
{
    // The finish event exists before the application starts, so the driver has an event to set
    // whenever it finishes.
    if (!createFinishPrintEvent())
        return false;
    // Results of 32 and below are the shell's error codes (see shellexec.h); the show command has
    // no effect there.
    if (ShellExecuteW(nullptr, u"print", inputPath().c_str(), nullptr, nullptr, SW_MINIMIZE) <= 32) {
        logError(__FILE__, __LINE__, u"ShellExecute failed");
        return false;
    }
    if (!waitForPrintingToComplete()) {
        // The driver's silence is a failure like any other: it must reach "ToPdfError".
        logError(__FILE__, __LINE__, u"Timeout waiting for [" + inputPath() + u"] to print");
        return false;
    }
    return true;
}
