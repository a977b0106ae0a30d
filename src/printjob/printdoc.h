// One print job on the product's PDF printer: the print semaphore that keeps the jobs of a process
// apart, the switch of the Windows default printer, the registry hand-shake with the printer driver
// ("FinishPrintEv", "DoPrint", "SaveFileOneShot" in the printer's key), the finish event the driver
// signals, and the post-processing of the printed file (moved to the output path, or handed to the
// viewer). Every failure goes to logError and gives false.
#pragma once

#include "platform/sync/sync.h"
#include "printjob/printers.h"

#include <memory>
#include <string>
#include <string_view>

// The name Ravenhost gives its print semaphore.
inline constexpr std::u16string_view kServerSemaphoreName = u"ravenhostSema";

// "Local\" on the Windows versions that have per-logon object names (5 and later), else nothing.
std::u16string objectNamePrefix();
// The event the printer driver signals when it has written the job's file: "<prefix>FinishPrintEv".
std::u16string finishEventName();

// Opens the process's print semaphore (count 1), creating it when nobody has, and resets the
// hand-shake values of the printer used last. Until a process calls this, its jobs take no
// semaphore. Calling it again replaces the process's semaphore.
bool createPrintSemaphore(std::u16string_view baseName);
// Closes the process's print semaphore; jobs still running release theirs when they end.
void closePrintSemaphore();
// Ravenhost's last step.
void endOfWinMain();

// Removes, from this user's machine (its root), what print jobs of processes that were killed left
// behind and nobody will take: the driver's files whose job token no printer key holds any more (a
// job takes only a file with its own token), and the spool files of processes that have gone. Only
// files of the user this thread's file access runs as. Safe while other jobs run.
void removeAbandonedPrintFiles();
// After a print job whose process was killed: the job values of the printer used last are reset as
// disarmJob resets them, "lastfile" is emptied (the file it names is no job's any more), and the
// files above go. Also what a starting server does first.
void clearAbandonedPrintJob();

// A security descriptor that lets every user open an object (a NULL DACL, and a low-integrity label
// from Windows 6 on). When it cannot be built, a message box says so (it never blocks) and the
// object gets default security: attributes() is then null.
class SecurityAttributesHolder {
public:
    SecurityAttributesHolder();
    const SECURITY_ATTRIBUTES* attributes() const { return valid_ ? &attributes_ : nullptr; }

private:
    struct Descriptor {
        bool daclPresent = false;
        bool nullDacl = false;
        std::string mandatoryLabel;
    };
    std::unique_ptr<Descriptor> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

// Test switch: makes a step of building the security descriptor fail (1: initialising it, 2: setting
// its DACL; 0: none).
void setSecurityDescriptorFailureForTest(int step);

// A named auto-reset event that its owner closes when it goes.
class NamedEvent {
public:
    explicit NamedEvent(std::u16string name) : name_(std::move(name)) {}
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    const std::u16string& name() const { return name_; }
    HANDLE handle() const { return handle_; }
    void setHandle(HANDLE handle) { handle_ = handle; }
    bool manualReset() const { return false; }

private:
    std::u16string name_;
    HANDLE handle_ = nullptr;
};

// The process's print semaphore (defined with the functions above).
struct PrintSemaphore;

class PrintDoc {
public:
    // Waits without a time limit for the process's print semaphore (when the process has one).
    PrintDoc();
    // Releases the semaphore when this job took it, and closes a finish event still held.
    virtual ~PrintDoc();
    PrintDoc(const PrintDoc&) = delete;
    PrintDoc& operator=(const PrintDoc&) = delete;

    void setPrinterName(std::u16string_view name) { printerName_ = std::u16string(name); }
    const std::u16string& printerName() const { return printerName_; }
    void setInputPath(std::u16string_view path) { inputPath_ = std::u16string(path); }
    const std::u16string& inputPath() const { return inputPath_; }
    void setOutputPath(std::u16string_view path) { outputPath_ = std::u16string(path); }
    const std::u16string& outputPath() const { return outputPath_; }
    bool defaultChanged() const { return defaultChanged_; }
    const std::u16string& savedDefaultPrinter() const { return savedDefaultPrinter_; }

    // Makes `printerName` the Windows default printer, remembering the previous one.
    bool makePrinterDefault(std::u16string_view printerName);
    // Puts the previous default printer back when makePrinterDefault changed it.
    void restoreDefaultPrinter();
    // Tells the driver about the job: "printerName", a new "JobToken", "lastfile" = "", then
    // FinishPrintEv = 1, DoPrint = 1, SaveFileOneShot = the output path.
    void armJob();
    // FinishPrintEv = 0, SaveFileOneShot = "", DoPrint = 0, and "JobToken" = "".
    void disarmJob();
    static void disarmJobFlags(PrinterSettings& settings);
    // Creates (or opens) the finish event "FinishPrintEv" that the driver signals.
    bool createFinishPrintEvent();
    // Waits for the finish event up to the printer's "waitForPrintingToComleteTimeout" (default
    // 200000 ms), then lets the event go. True only when the driver of this job signalled it: a
    // signal whose "lastfile" names another job's file (a driver that finished after its job gave up)
    // is passed over and the wait goes on.
    bool waitForPrintingToComplete();
    // Runs the viewer from the driver folder and waits for it, or moves the driver's "lastfile" to
    // `outputPath` (copying it over an existing file when moving fails; when that fails too, the
    // driver's file is removed). A "lastfile" of another job is refused.
    bool postProcess(bool startViewer, std::u16string_view outputPath);
    // Whether a file the driver recorded is this job's: its name carries the job's token (see armJob).
    // Any file is, for a job that was never armed.
    bool isThisJobsFile(std::u16string_view path) const;
    const std::u16string& jobToken() const { return jobToken_; }
    // Dispatches the messages waiting in this thread's message loop, when it has one, without
    // waiting for more; a quit message stays for the loop itself.
    static void pumpMessages();

private:
    // Waits for a signal of this job's driver, passing over those of other jobs' drivers.
    DWORD waitForThisJobsSignal(HANDLE event, DWORD timeout) const;

    std::u16string printerName_;
    std::u16string inputPath_;
    std::u16string outputPath_;
    bool defaultChanged_ = false;
    std::unique_ptr<NamedEvent> finishEvent_;
    std::u16string savedDefaultPrinter_;
    // Set by armJob; the driver puts it into the name of the file it writes for the job.
    std::u16string jobToken_;
    // The semaphore whose count this job took; null when it took none.
    std::shared_ptr<PrintSemaphore> semaphore_;
};
