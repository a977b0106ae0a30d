// The converter object: turns documents into PDF files on the product's PDF printer, either by
// starting the printing tool (vanecaster) for a whole document and waiting for it, or by bracketing
// printing the caller does itself between printJobStart and printJobEnd.
//
// Page setups: each object keeps its own, and one process-wide current page setup is published from
// an object whenever it converts, starts a job or is told to. Property reads give the current page
// setup, writes change the object's own (so a read after a write shows the old value until the next
// publication).
#pragma once

#include "platform/wintypes.h"
#include "printjob/utilities.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class PrintDoc;

namespace ravenhost {

struct PageSetup {
    std::u16string orientation;
    std::u16string header;
    std::u16string footer;
    int32_t marginLeft = 5;
    int32_t marginRight = 5;
    int32_t marginTop = 5;
    int32_t marginBottom = 5;
    std::u16string printerName;
    uint8_t scriptEnabled = 1;
};

// A copy of the process-wide current page setup (empty texts, zero numbers and scripts off until the
// first publication).
PageSetup currentPageSetup();

// How long convert waits for the printing tool, for every object of the process (initially 60000;
// -1, or any negative value, waits without a limit).
int32_t processTimeoutMS();
void setProcessTimeoutMS(int32_t milliseconds);

// The folder the printing tool is started from: the running program's own folder (its real path and
// letter case). Tests that run the converter inside a test program point it elsewhere; an empty text
// goes back to the program's folder.
void setProgramFolderForTest(std::u16string folder);
// Back to the state before any publication, so that tests sharing one process start alike.
void forgetPublishedPageSetupForTest();

// The converter gives web input (printjob/utilities.h) the page-setup values.
using ::isWebInput;

class Cconverter {
public:
    Cconverter();
    // An object that goes with its job still open disarms the job and releases the print semaphore.
    ~Cconverter();
    Cconverter(const Cconverter&) = delete;
    Cconverter& operator=(const Cconverter&) = delete;

    // 1 when the PDF file was made; 0 with the reason in the object's error text.
    int32_t convert(std::u16string_view inFileName, std::u16string_view outFileName, int32_t doPostProcessing);
    int32_t printJobStart(std::u16string_view outFileName, int32_t setDefaultPrinter);
    int32_t printJobEnd(int32_t restoreDefPrinter, int32_t postProcess);
    // The error-log text of this object's last failure (the same line the process's last-error text
    // got then); empty before the first. Other objects' failures never change it.
    std::u16string getErrorMessage() const;

    std::u16string pageOrientation() const { return currentPageSetup().orientation; }
    void setPageOrientation(std::u16string_view value) { pageSetup_.orientation = std::u16string(value); }
    std::u16string header() const { return currentPageSetup().header; }
    void setHeader(std::u16string_view value) { pageSetup_.header = std::u16string(value); }
    std::u16string footer() const { return currentPageSetup().footer; }
    void setFooter(std::u16string_view value) { pageSetup_.footer = std::u16string(value); }
    int32_t marginLeft() const { return currentPageSetup().marginLeft; }
    void setMarginLeft(int32_t value) { pageSetup_.marginLeft = value; }
    int32_t marginBottom() const { return currentPageSetup().marginBottom; }
    void setMarginBottom(int32_t value) { pageSetup_.marginBottom = value; }
    int32_t marginTop() const { return currentPageSetup().marginTop; }
    void setMarginTop(int32_t value) { pageSetup_.marginTop = value; }
    int32_t marginRight() const { return currentPageSetup().marginRight; }
    void setMarginRight(int32_t value) { pageSetup_.marginRight = value; }
    std::u16string printerName() const { return currentPageSetup().printerName; }
    void setPrinterName(std::u16string_view value) { pageSetup_.printerName = std::u16string(value); }
    // The current printer's paper in millimetres; -1 when that printer has no device context.
    int32_t pageWidth() const;
    int32_t pageHeight() const;
    int32_t doPostProcessing() const { return doPostProcessing_; }
    void setDoPostProcessing(int32_t value) { doPostProcessing_ = value; }
    // -1 (VARIANT_TRUE) or 0.
    int16_t scriptEnabled() const { return currentPageSetup().scriptEnabled ? -1 : 0; }
    // Only -1 turns scripts on; every other value, 1 included, turns them off.
    void setScriptEnabled(int16_t value) { pageSetup_.scriptEnabled = value == -1 ? 1 : 0; }
    void makePageSetupCurrent() { applyPageSetup(nullptr); }

private:
    void applyPageSetup(PrintDoc* job);
    int32_t convertInTurn(std::u16string_view input, std::u16string_view output, int32_t doPostProcessing);
    int32_t endJob(int32_t restoreDefPrinter, int32_t postProcess);
    // Keeps a failed member's result 0 and the text it logged on this thread as the object's text.
    int32_t recordResult(int32_t result, const ErrorTextCapture& logged);
    int32_t runConversion(std::u16string_view input, std::u16string_view output, int32_t doPostProcessing);
    // Refuses (with a message) a call that would wait for the print semaphore this object's own open
    // job holds.
    bool refuseWhileJobOpen();

    std::unique_ptr<PrintDoc> job_;
    // Guards errorText_ alone, so that it may be read while a member runs.
    mutable std::mutex errorLock_;
    std::u16string errorText_;
    std::u16string outputPath_;
    PageSetup pageSetup_;
    int32_t doPostProcessing_ = 0;
};

} // namespace ravenhost
