#include "server/converter.h"

#include "base/caller.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/browser/browser.h"
#include "platform/office/office.h"
#include "platform/process/pidfd.h"
#include "platform/process/fileops.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"
#include "platform/registry/regkey.h"
#include "platform/spooler/spooler.h"
#include "printjob/printdoc.h"
#include "printjob/printers.h"
#include "printjob/utilities.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace ravenhost {
namespace {

// The source the converter's messages name.
constexpr const char* kSource = "converter";

constexpr const char16_t* kKeyPath = u"Software\\Ravenquill\\";

// The images a time-out ends, in this order: the printing tool and the Office programs it drives.
constexpr const char16_t* kImagesEndedOnTimeout[] = {u"VANECASTER.EXE", u"WINWORD.EXE", u"EXCEL.EXE",
                                                     u"POWERPNT.EXE"};

// The printing tool's failure text is read up to this many characters.
constexpr DWORD kErrorTextMax = 1000;

PageSetup unpublished()
{
    PageSetup empty;
    empty.marginLeft = empty.marginRight = empty.marginTop = empty.marginBottom = 0;
    empty.scriptEnabled = 0;
    return empty;
}

std::mutex currentLock;
PageSetup current = unpublished();

std::atomic<int32_t> timeoutMs{60000};

std::mutex folderLock;
std::u16string folderForTest;

std::u16string programFolder()
{
    {
        std::lock_guard guard(folderLock);
        if (!folderForTest.empty())
            return folderForTest;
    }
    return toWide(std::filesystem::path(toNarrow(moduleFileName())).parent_path().string());
}

// Hand-shake values under an open key; an unopened key makes them no-ops.
void setString(const RegKey& key, const char16_t* name, std::u16string_view text)
{
    if (!key.isOpen())
        return;
    const std::u16string terminated(text);
    RegSetValueExW(key.key(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(terminated.c_str()),
                   static_cast<DWORD>((terminated.size() + 1) * sizeof(char16_t)));
}

void setNumber(const RegKey& key, const char16_t* name, int32_t number)
{
    if (!key.isOpen())
        return;
    const DWORD value = static_cast<DWORD>(number);
    RegSetValueExW(key.key(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The printing tool's failure text up to its first NUL and at most kErrorTextMax characters; empty when
// it is missing or not a text.
std::u16string failureText(const RegKey& key)
{
    std::u16string text = key.readString(u"ToPdfError");
    if (const size_t end = text.find(u'\0'); end != std::u16string::npos)
        text.resize(end);
    if (text.size() > kErrorTextMax)
        text.resize(kErrorTextMax);
    return text;
}

// A printer's paper size in millimetres by GetDeviceCaps index; -1 without a device context.
int32_t paperSize(int index)
{
    const std::u16string printer = currentPageSetup().printerName;
    HDC dc = CreateDCW(nullptr, printer.c_str(), nullptr, nullptr);
    if (!dc)
        return -1;
    const int size = GetDeviceCaps(dc, index);
    DeleteDC(dc);
    return size;
}

void logConverterError(int line, std::u16string_view text) { logError(kSource, line, text); }

// A drive path or a network path in Windows terms, and an absolute path here: the kinds of input that
// are checked for existence before the printing tool starts. URLs are handed on; relative paths are
// refused (isAbsolutePath).
bool isLocalPath(std::u16string_view input)
{
    return (input.size() > 1 && input[1] == u':') || input.starts_with(u"\\\\") || input.starts_with(u"/");
}

// A URL the printing tool loads itself (the schemes of web input); anything else it takes for a path.
bool isUrl(std::u16string_view input)
{
    if (input.size() <= 7)
        return false;
    const std::u16string scheme = asciiLower(input.substr(0, 8));
    for (std::u16string_view prefix : {u"http:", u"https:", u"ftp:", u"file:"})
        if (std::u16string_view(scheme).starts_with(prefix))
            return true;
    return false;
}

// A relative path would be taken from this program's current folder, which is nobody's choice (the
// root folder when the bus starts us) and not the caller's: the file would be read from, or written
// to, a place the caller never named.
bool isAbsolutePath(std::u16string_view path) { return path.starts_with(u"/"); }

bool fileExists(std::u16string_view path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(toNarrow(path)), error);
}

// The value of `name` in a process's environment; empty when it has none (or it cannot be read).
std::string environmentValue(pid_t pid, std::string_view name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(name) + "=";
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size());
    return {};
}

// Ends the first process with this image name that works on the machine of this conversion: one of
// the account the tool ran as whose RAVENQUILL_ROOT is that account's root (the caller's root for a
// caller, ours for ourselves). Processes of other users, and conversions of other machines of the
// same user, are none of this conversion's business.
void endImageOfThisMachine(std::u16string_view image)
{
    struct Owner {
        uid_t uid;
        std::string root;
    };
    std::vector<Owner> owners;
    if (actingForOtherAccount())
        owners.push_back({accountUid(), ravenquillRoot()});
    const char* ours = std::getenv("RAVENQUILL_ROOT");
    owners.push_back({::getuid(), ours ? ours : ""});
    for (const Owner& owner : owners) {
        for (const pid_t pid : findProcessesByName(image, owner.uid)) {
            if (environmentValue(pid, "RAVENQUILL_ROOT") != owner.root)
                continue;
            // Pinned, then looked at again: the pid may have been freed and reused since the scan.
            const int pidfd = openPidfd(pid);
            if (pidfd < 0)
                continue;
            ProcessEntry entry;
            const bool same = readProcessEntry(pid, entry) && !entry.zombie && entry.realUid == owner.uid
                              && imageNameMatches(entry.imagePath, image);
            if (same)
                signalPidfd(pidfd, SIGKILL);
            ::close(pidfd);
            if (same)
                return;
        }
    }
}

// What a tool leaves behind goes with it: every process of its session (a browser or LibreOffice
// that outlived it), reaped, and after a time-out one process of each image name the tool may have
// started; then the scratch of its browser and LibreOffice and the files of its print job. A tool
// that did not end by itself never disarmed its job, and whatever its driver may still record is
// nobody's.
void endConversion(HPROCESS child, bool timedOut, bool toolKilled)
{
    terminateProcessSession(child, 1);
    if (timedOut)
        for (const char16_t* image : kImagesEndedOnTimeout)
            endImageOfThisMachine(image);
    removeAbandonedBrowserProfiles();
    removeAbandonedOfficeSessions();
    if (toolKilled)
        clearAbandonedPrintJob();
    else
        removeAbandonedPrintFiles();
}

} // namespace

PageSetup currentPageSetup()
{
    std::lock_guard guard(currentLock);
    return current;
}

int32_t processTimeoutMS() { return timeoutMs.load(); }

void setProcessTimeoutMS(int32_t milliseconds) { timeoutMs.store(milliseconds); }

void setProgramFolderForTest(std::u16string folder)
{
    std::lock_guard guard(folderLock);
    folderForTest = std::move(folder);
}

void forgetPublishedPageSetupForTest()
{
    std::lock_guard guard(currentLock);
    current = unpublished();
}

Cconverter::Cconverter() = default;

Cconverter::~Cconverter()
{
    if (job_) {
        job_->disarmJob();
        job_->restoreDefaultPrinter();
        job_.reset();
    }
}

void Cconverter::applyPageSetup(PrintDoc* job)
{
    // A caller's jobs print in the caller's own state: the machine's printers must be there too. A
    // failure shows later, as a printer that cannot be found.
    shareMachinePrintersWithCaller();
    std::u16string printer;
    {
        std::lock_guard guard(currentLock);
        current = pageSetup_;
        if (current.printerName.empty())
            current.printerName = defaultProductPrinterName();
        printer = current.printerName;
    }
    PrinterSettings settings(printer);
    settings.saveAsDefaultName();
    if (job)
        job->setPrinterName(printer);
}

int32_t Cconverter::pageWidth() const { return paperSize(HORZSIZE); }

int32_t Cconverter::pageHeight() const { return paperSize(VERTSIZE); }

std::u16string Cconverter::getErrorMessage() const
{
    std::lock_guard lock(errorLock_);
    return errorText_;
}

int32_t Cconverter::recordResult(int32_t result, const ErrorTextCapture& logged)
{
    if (result == 0) {
        std::lock_guard lock(errorLock_);
        errorText_ = toWide(logged.text());
    }
    return result;
}

bool Cconverter::refuseWhileJobOpen()
{
    if (!job_)
        return false;
    setLastError(0);
    logConverterError(270, u"A print job is already open on this converter object; end it with printJobEnd first");
    return true;
}

int32_t Cconverter::printJobStart(std::u16string_view outFileName, int32_t setDefaultPrinter)
{
    ErrorTextCapture logged;
    if (refuseWhileJobOpen())
        return recordResult(0, logged);
    auto job = std::make_unique<PrintDoc>();
    outputPath_ = std::u16string(outFileName);
    job->setOutputPath(outputPath_);
    applyPageSetup(job.get());
    if (setDefaultPrinter != 0)
        job->makePrinterDefault(job->printerName());
    job->armJob();
    if (!job->createFinishPrintEvent()) {
        // Nothing will wait for the driver: leave no armed job behind for it to follow later.
        job->disarmJob();
        job->restoreDefaultPrinter();
        return recordResult(0, logged);
    }
    job_ = std::move(job);
    return 1;
}

int32_t Cconverter::printJobEnd(int32_t restoreDefPrinter, int32_t postProcess)
{
    ErrorTextCapture logged;
    return recordResult(endJob(restoreDefPrinter, postProcess), logged);
}

int32_t Cconverter::endJob(int32_t restoreDefPrinter, int32_t postProcess)
{
    if (!job_) {
        setLastError(0);
        logConverterError(265, u"No active printjob");
        return 0;
    }
    int32_t result = 0;
    if (job_->waitForPrintingToComplete()) {
        if (restoreDefPrinter != 0)
            job_->restoreDefaultPrinter();
        if (job_->postProcess(postProcess != 0, outputPath_))
            result = 1;
    } else {
        // The wait logs nothing of its own: without this line the caller would read an older
        // failure as this one's.
        setLastError(0);
        logConverterError(275, u"Timed out waiting for the PDF printer to finish the print job [" + outputPath_ + u"]");
    }
    job_->disarmJob();
    job_.reset();
    return result;
}

int32_t Cconverter::convert(std::u16string_view inFileName, std::u16string_view outFileName, int32_t doPostProcessing)
{
    ErrorTextCapture logged;
    return recordResult(convertInTurn(inFileName, outFileName, doPostProcessing), logged);
}

int32_t Cconverter::convertInTurn(std::u16string_view inFileName, std::u16string_view outFileName,
                                  int32_t doPostProcessing)
{
    if (refuseWhileJobOpen())
        return 0;
    // Conversions and print jobs of the process run one at a time.
    PrintDoc turn;
    try {
        return runConversion(inFileName, outFileName, doPostProcessing);
    } catch (...) {
        logConverterError(250, u"Unhandled exception");
        return 0;
    }
}

int32_t Cconverter::runConversion(std::u16string_view input, std::u16string_view output, int32_t doPostProcessing)
{
    setLastError(0);
    RegKey key(kKeyPath, KEY_SET_VALUE | KEY_QUERY_VALUE);
    if (key.isOpen())
        RegDeleteValueW(key.key(), u"ToPdfError");

    if (input.empty()) {
        logConverterError(163, u"Error, no input file specified");
        return 0;
    }
    if (output.empty()) {
        logConverterError(169, u"Error, no output file specified");
        return 0;
    }
    applyPageSetup(nullptr);
    if (input.size() < 4) {
        logConverterError(178, u"input file name too short");
        return 0;
    }
    if (isLocalPath(input) && GetFileAttributesW(std::u16string(input).c_str()) == INVALID_FILE_ATTRIBUTES) {
        logConverterError(189, u"File does not exist [" + std::u16string(input) + u"]\n");
        return 0;
    }
    const auto refuseRelative = [](std::u16string_view path) {
        setLastError(0);
        logConverterError(191, u"The path must be absolute [" + std::u16string(path) + u"]");
        return 0;
    };
    if (!isUrl(input) && !isAbsolutePath(input))
        return refuseRelative(input);
    if (!isAbsolutePath(output))
        return refuseRelative(output);

    if (isWebInput(input)) {
        setString(key, u"pageSetup_orientation", pageSetup_.orientation);
        setString(key, u"pageSetup_header", pageSetup_.header);
        setString(key, u"pageSetup_footer", pageSetup_.footer);
        setNumber(key, u"pageSetup_marginLeft", pageSetup_.marginLeft);
        setNumber(key, u"pageSetup_marginRight", pageSetup_.marginRight);
        setNumber(key, u"pageSetup_marginTop", pageSetup_.marginTop);
        setNumber(key, u"pageSetup_marginBottom", pageSetup_.marginBottom);
        setNumber(key, u"pageSetup_pageWidth", pageWidth());
        setNumber(key, u"pageSetup_pageHeight", pageHeight());
    }

    // The printing tool lies beside this program, under its own name. It gets its arguments as they
    // are; the command line text is only for messages.
    const std::u16string program = programFolder() + u"/vanecaster";
    const std::u16string printer = currentPageSetup().printerName;
    const int32_t postProcessing = doPostProcessing != 0 ? 1 : 0;
    std::u16string commandLine = u"\"" + program + u"\" \"" + std::u16string(input) + u"\" \"" +
                                 std::u16string(output) + u"\" \"" + printer + u"\" /PostProcessing " +
                                 toWide(std::to_string(postProcessing));
    std::vector<std::string> argv = {toNarrow(program), toNarrow(input), toNarrow(output), toNarrow(printer),
                                     "/PostProcessing", std::to_string(postProcessing)};
    // A page loads with its scripts off when this object says so. Only "off" is handed on: the
    // switch overrides the printer key's "ToPdfScript", and an operator who switched scripts off
    // there is not overruled by a caller's object.
    if (isWebInput(input) && !pageSetup_.scriptEnabled) {
        commandLine += u" /Script 0";
        argv.insert(argv.end(), {"/Script", "0"});
    }
    ProcessStart start;
    start.detached = true;
    // The tool never outlives this process, and everything it starts stays in a session of its own
    // that ends with the conversion.
    start.parentDeathSignal = SIGKILL;
    start.ownSession = true;
    // For a caller, the tool runs as the caller: its hand-shake values, named objects, spool folder,
    // browser and output are the caller's, with the caller's rights.
    start.account = callerProcessAccount();
    PROCESS_INFORMATION child;
    if (!createProcess(argv, start, &child)) {
        logConverterError(114, u"CreateProcess failed");
        return 0;
    }
    const int32_t timeout = processTimeoutMS();
    const DWORD waited = waitForProcess(child.hProcess, timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    if (waited == WAIT_TIMEOUT) {
        endConversion(child.hProcess, true, true);
        CloseProcessHandle(child.hProcess);
        setLastError(0);
        logConverterError(134, u"Process timeout. Terminating command [" + commandLine + u"]\n");
        return 0;
    }
    DWORD exitCode = 0;
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &exitCode);
    // The tool always ends with 0 by itself; 128 and above is a signal's end.
    endConversion(child.hProcess, false, !ended || exitCode >= 128);
    CloseProcessHandle(child.hProcess);
    setLastError(0);

    const std::u16string failure = failureText(key);
    if (!failure.empty()) {
        logConverterError(242, failure);
        return 0;
    }
    // The printing tool reports every failure of its own in the text above and always ends with 0: a
    // tool that ended otherwise (a crash, a signal) failed without a word, which is no success.
    if (!ended || exitCode != 0) {
        logConverterError(244, u"Vanecaster ended abnormally (exit code " + toWide(std::to_string(exitCode)) +
                                   u") [" + commandLine + u"]\n");
        return 0;
    }
    // Without post-processing the tool's job is to leave the file at the output path.
    if (postProcessing == 0 && !fileExists(output)) {
        logConverterError(246, u"Vanecaster reported success but wrote no output file [" + std::u16string(output) +
                                   u"]\n");
        return 0;
    }
    return 1;
}

} // namespace ravenhost
