// Printing Word, Excel and PowerPoint documents: the application opens the document and the
// product's Office add-in prints it, told what to do through values of the printer's key.
#pragma once

#include "platform/office/office.h"
#include "printjob/printers.h"

#include <string>
#include <string_view>
#include <vector>

struct OfficeJob {
    std::u16string input;
    // As the job was given it: the add-in's popups are matched against this text.
    std::u16string printerName;
    int links = 1;
    int bookmarks = 1;
};

// Values written for the add-in while one command runs. When it goes (or on restore()), every value
// it wrote is deleted from the printer key, whatever the key held before.
class RegistryValueRestorer {
public:
    explicit RegistryValueRestorer(PrinterSettings& settings) : settings_(settings) {}
    ~RegistryValueRestorer() { restore(); }
    RegistryValueRestorer(const RegistryValueRestorer&) = delete;
    RegistryValueRestorer& operator=(const RegistryValueRestorer&) = delete;

    void set(const char16_t* name, DWORD number);
    void restore();

private:
    PrinterSettings& settings_;
    std::vector<std::u16string> names_;
};

// Runs the print command of the add-in's bar "Ravenquill": the first control of every popup of its
// menu captioned with `printerName` (case ignored), else the bar's second control. True when a
// command ran. "office_bypassSavePdf" is 1 while the commands run and then holds its earlier value
// again (0 when it had none), also when a command throws.
bool runOfficeAddinCommand(PrinterSettings& settings, CommandBars& commandBars, std::u16string_view printerName);

// The whole route for one application; failures go to the last-error text.
bool printOfficeDocument(OfficeApp app, const OfficeJob& job, const OfficeFactory& create);
