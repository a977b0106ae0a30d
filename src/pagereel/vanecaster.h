// Vanecaster: prints one document on one of the product's PDF printers and so turns it into a PDF
// file. The command line gives the input, the output and the printer; options come from switches
// after those three, else from the printer's registry key, else from their defaults. The outcome is
// reported only through "ToPdfError" (and "PagereelErr") and standard output: the exit code is 0.
#pragma once

#include "printjob/printdoc.h"

#include <string>
#include <string_view>
#include <vector>

// The routes an input can take, chosen by its scheme or its suffix.
enum class Route { Html, Word, Excel, PowerPoint, Shell };
Route chooseRoute(std::u16string_view input);

// "/" and the option's name without its "ToPdf" prefix, in the case given. Throws Ex for a name that
// does not begin with exactly "ToPdf".
std::u16string paramSwitchName(std::u16string_view fullName);

// The output when none is given: for an existing file "./<name without its last extension>.pdf";
// for anything else (a URL, a missing file) the input's letters and digits with one "_" for each run
// of other characters (none at the start), and ".pdf".
std::u16string derivedOutputPath(std::u16string_view input, bool inputExists);

// The usage text; `programName` stands first on its second line.
std::string usageText(std::u16string_view programName);
// Writes the usage text, with this program's file name, to standard output.
void printUsage();

// A number read as wcstol reads it: leading blanks, a sign, digits up to the first other character;
// no digits give 0. Empty when the text is empty or the number does not fit 32 bits.
bool readLongNumber(std::u16string_view text, int& number);

class Vanecaster : public PrintDoc {
public:
    // Fills the input, output and printer name from `args` (args[0] is the program) and checks that
    // the printer is one of the product's; a failure goes to the last-error text.
    Vanecaster(std::u16string commandLine, std::vector<std::u16string> args);

    // Runs the job on the chosen route, post-processes a success, and always disarms the job and puts
    // the default printer back. False when anything failed; a failure always leaves a text.
    bool convert();

    // An option's value: the command line's, else the printer key's, else `defaultText`.
    std::u16string getParam(std::u16string_view fullName, std::u16string_view defaultText) const;
    int getIntParam(std::u16string_view fullName, int defaultNumber) const;

    const std::u16string& commandLine() const { return commandLine_; }
    const std::vector<std::u16string>& arguments() const { return args_; }

    // The routes. The HTML route's result counts as success when it is not negative.
    int printHtml();
    bool printWord();
    bool printExcel();
    bool printPowerPoint();
    // Asks the application registered for the input's "print" verb to print it, and waits for the
    // driver's finish event.
    bool printThroughShell();

private:
    bool runJob();
    bool runRoute();

    std::u16string commandLine_;
    std::vector<std::u16string> args_;
};

// The program entry: always 0.
int vanecasterMain(int argc, char** argv);
