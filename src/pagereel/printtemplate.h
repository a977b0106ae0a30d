// The print template of the HTML route and the settings of the HTML job. The template is written as
// "template.html" beside the program when that file is missing; a file already there is used as it
// is, whatever it holds.
#pragma once

#include <string>
#include <string_view>

// The template document the program carries.
extern const std::string_view kPrintTemplateHtml;

// "template.html" in the folder of `programPath`, the folder written exactly as it is (letter case
// matters to the file system), whatever the program is called.
std::u16string templatePathFor(std::u16string_view programPath);

// Writes the template to `path` when nothing is there. False, after "Failed to open file [%s] for
// writing" on the debugger output, when it cannot be written.
bool ensureTemplateFile(const std::u16string& path);

struct PrintTemplate {
    std::u16string printerName;
    std::u16string templatePath;
    std::u16string url;
    int links = 0;
};

// The job's settings, one for the process. The first call finds the template beside the program and
// writes it when missing.
PrintTemplate& printTemplate();
