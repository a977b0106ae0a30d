#include "printjob/printdoc.h"

#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/msgloop/msgloop.h"
#include "platform/process/fileops.h"
#include "platform/process/leftovers.h"
#include "platform/registry/regkey.h"
#include "printjob/utilities.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

// The process's print semaphore: its full name and the handle (null when it could be neither opened
// nor created). Jobs that took a count keep the record, so its handle outlives closePrintSemaphore
// until they have released it.
struct PrintSemaphore {
    std::u16string name;
    HANDLE handle = nullptr;
    ~PrintSemaphore()
    {
        if (handle)
            CloseHandle(handle);
    }
};

namespace {

constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;
constexpr DWORD kDefaultPrintTimeoutMs = 200000;
// The job's token in the printer's key: the driver takes it with the job and puts it into the name of
// the file it records in "lastfile", so a job can tell its own file from a late one of a job that gave up.
constexpr const char16_t* kJobTokenValue = u"JobToken";

std::mutex semaphoreLock;
std::shared_ptr<PrintSemaphore>& processSemaphore()
{
    static std::shared_ptr<PrintSemaphore> semaphore;
    return semaphore;
}

std::atomic<int> securityFailureStep{0};

// 128 random bits in hex: no two jobs share one, and no file name carries one by chance.
std::u16string newJobToken()
{
    std::random_device source;
    std::u16string token;
    for (int word = 0; word < 4; ++word) {
        uint32_t bits = source();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4)
            token += u"0123456789abcdef"[bits & 15];
    }
    return token;
}

// The file the driver recorded, read whole (a path here may be longer than 259 characters); empty when
// the key or the value is missing.
std::u16string readLastFile(PrinterSettings& settings)
{
    UserRegistryKey key = openPrinterKey(settings, KEY_QUERY_VALUE);
    std::u16string lastFile;
    if (key)
        readStringValue(key.key(), u"lastfile", lastFile);
    return lastFile;
}

// Whether both paths name one existing file (the driver may have written the output itself).
bool sameFile(std::u16string_view a, std::u16string_view b)
{
    std::error_code error;
    return std::filesystem::equivalent(toNarrow(a), toNarrow(b), error) && !error;
}

// The job token a file of the driver carries: "<document>-<pid>.<token>.pdf", or the temporary file
// ".<that name>.<random>.tmp" a driver that was killed while writing leaves. Empty for any other name.
std::string tokenOfDriverFile(std::string_view name)
{
    constexpr size_t kTokenLength = 32;
    const size_t pdf = name.rfind(".pdf");
    if (pdf == std::string_view::npos || pdf < kTokenLength + 1 || name[pdf - kTokenLength - 1] != '.')
        return {};
    const std::string_view rest = name.substr(pdf + 4);
    if (!rest.empty() && !(name.starts_with('.') && rest.starts_with('.') && rest.ends_with(".tmp")))
        return {};
    const std::string_view token = name.substr(pdf - kTokenLength, kTokenLength);
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    return std::string(token);
}

// The job tokens the keys of the product printers hold now: the jobs armed at this moment.
std::set<std::string> armedTokens()
{
    std::set<std::string> tokens;
    HlwPrintersList printers;
    printers.collect();
    std::vector<std::u16string> keys = printers.addresses();
    keys.push_back(PrinterSettings().keyName());
    for (const std::u16string& keyName : keys) {
        HKEY key = nullptr;
        const std::u16string path = u"Software\\Ravenquill\\" + keyName;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            continue;
        std::u16string token;
        if (readStringValue(key, kJobTokenValue, token) && !token.empty())
            tokens.insert(toNarrow(token));
        RegCloseKey(key);
    }
    return tokens;
}

} // namespace

void removeAbandonedPrintFiles()
{
    removeAbandonedSpoolFiles();
    const std::set<std::string> armed = armedTokens();
    removeAbandonedEntries(ravenquillRoot() + "/spool/pdf", [&armed](std::string_view name) {
        const std::string token = tokenOfDriverFile(name);
        return !token.empty() && !armed.contains(token);
    });
}

void clearAbandonedPrintJob()
{
    PrinterSettings settings;
    PrintDoc::disarmJobFlags(settings);
    settings.setString(u"lastfile", u"");
    removeAbandonedPrintFiles();
}

std::u16string objectNamePrefix()
{
    DWORD major = 0;
    getPlatformId(&major, nullptr);
    return major >= 5 ? u"Local\\" : u"";
}

std::u16string finishEventName()
{
    std::u16string name = objectNamePrefix();
    name += u"FinishPrintEv";
    return name;
}

bool createPrintSemaphore(std::u16string_view baseName)
{
    auto record = std::make_shared<PrintSemaphore>();
    record->name = objectNamePrefix();
    record->name += baseName;
    HANDLE handle = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, record->name.c_str());
    if (!handle) {
        SecurityAttributesHolder security;
        handle = CreateSemaphoreW(security.attributes(), 1, 1, record->name.c_str());
    }
    record->handle = handle;
    {
        // A semaphore this process had before goes with the last job that holds it.
        std::lock_guard lock(semaphoreLock);
        processSemaphore() = record;
    }
    if (!handle) {
        logError(__FILE__, __LINE__, u"failed to create mutex");
        return false;
    }
    PrinterSettings settings;
    PrintDoc::disarmJobFlags(settings);
    return true;
}

void closePrintSemaphore()
{
    std::lock_guard lock(semaphoreLock);
    processSemaphore().reset();
}

void endOfWinMain()
{
    closePrintSemaphore();
}

// ---- Security attributes ----

SecurityAttributesHolder::SecurityAttributesHolder()
{
    DWORD major = 0;
    getPlatformId(&major, nullptr);
    descriptor_ = std::make_unique<Descriptor>();
    const int failure = securityFailureStep.load();
    if (failure == 1 || failure == 2) {
        // The object is then made with default security, and the box tells the administrator so.
        setLastError(winerr::NotEnoughMemory);
        showLastErrorBox(failure == 1 ? u"InitializeSecurityDescriptor failed" : u"SetSecurityDescriptorDacl failed",
                         MB_SERVICE_NOTIFICATION);
        descriptor_.reset();
        return;
    }
    // A NULL DACL: every user may open the object.
    descriptor_->daclPresent = true;
    descriptor_->nullDacl = true;
    // Low-integrity processes may open it too.
    if (major > 5)
        descriptor_->mandatoryLabel = "S:(ML;;NW;;;LW)";
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
    valid_ = true;
}

void setSecurityDescriptorFailureForTest(int step)
{
    securityFailureStep = step;
}

NamedEvent::~NamedEvent()
{
    if (handle_)
        CloseHandle(handle_);
}

// ---- PrintDoc ----

PrintDoc::PrintDoc()
{
    std::shared_ptr<PrintSemaphore> record;
    HANDLE handle = nullptr;
    {
        std::lock_guard lock(semaphoreLock);
        record = processSemaphore();
        if (!record)
            return; // a process that never created the semaphore takes none
        if (!record->handle)
            record->handle = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, record->name.c_str());
        handle = record->handle;
    }
    if (!handle || WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
        logError(__FILE__, __LINE__, u"could not grab semaphore");
        return;
    }
    semaphore_ = std::move(record);
}

PrintDoc::~PrintDoc()
{
    // Only a count this job took goes back: releasing one it never had would let two jobs run at once.
    if (semaphore_)
        ReleaseSemaphore(semaphore_->handle, 1, nullptr);
}

bool PrintDoc::makePrinterDefault(std::u16string_view printerName)
{
    char16_t buffer[260] = {};
    DWORD count = 260;
    if (!getDefaultPrinter(buffer, count)) {
        logError(__FILE__, __LINE__, u"Could not get default printer");
        return false;
    }
    savedDefaultPrinter_ = buffer;
    // A printer given by its port becomes the default by its name: the port text names no printer.
    std::u16string name(printerName);
    if (!name.empty() && (name[0] == u',' || name[0] == u'\\')) {
        const PrinterSettings byPort(name);
        if (!byPort.printerName().empty())
            name = byPort.printerName();
    }
    defaultChanged_ = !equalsNoCase(savedDefaultPrinter_, name);
    if (defaultChanged_) {
        if (!DPSetDefaultPrinter(name.c_str())) {
            logError(__FILE__, __LINE__, u"Could not set default printer");
            return false;
        }
    }
    return true;
}

void PrintDoc::restoreDefaultPrinter()
{
    if (defaultChanged_ && !DPSetDefaultPrinter(savedDefaultPrinter_.c_str()))
        logError(__FILE__, __LINE__, u"Could not restore  default printer");
}

void PrintDoc::armJob()
{
    PrinterSettings settings(printerName_);
    settings.saveAsDefaultName();
    // Before the driver can see the job armed, so that it never takes the job with another's token.
    jobToken_ = newJobToken();
    settings.setString(kJobTokenValue, jobToken_);
    // A file recorded for an earlier job (one that timed out, say) must not pass for this job's.
    settings.setString(u"lastfile", u"");
    settings.setDword(u"FinishPrintEv", 1);
    settings.setDword(u"DoPrint", 1);
    settings.setString(u"SaveFileOneShot", outputPath_);
}

void PrintDoc::disarmJob()
{
    PrinterSettings settings(printerName_);
    disarmJobFlags(settings);
}

void PrintDoc::disarmJobFlags(PrinterSettings& settings)
{
    settings.setDword(u"FinishPrintEv", 0);
    settings.setString(u"SaveFileOneShot", u"");
    settings.setDword(u"DoPrint", 0);
    // A driver that finishes from now on knows that its job has gone and discards its file.
    settings.setString(kJobTokenValue, u"");
}

bool PrintDoc::isThisJobsFile(std::u16string_view path) const
{
    if (jobToken_.empty())
        return true; // never armed: there is no job to tell apart
    const size_t slash = path.find_last_of(u"/\\");
    const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    return name.find(jobToken_) != std::u16string_view::npos;
}

void PrintDoc::pumpMessages()
{
    if (MessageLoop* loop = MessageLoop::current())
        loop->pumpPending();
}

bool PrintDoc::createFinishPrintEvent()
{
    finishEvent_ = std::make_unique<NamedEvent>(finishEventName());
    SecurityAttributesHolder security;
    finishEvent_->setHandle(CreateEventW(security.attributes(), FALSE, FALSE, finishEvent_->name().c_str()));
    if (!finishEvent_->handle()) {
        logError(__FILE__, __LINE__, u"could not create finishPrintEvent");
        return false;
    }
    return true;
}

bool PrintDoc::waitForPrintingToComplete()
{
    DWORD timeout = kDefaultPrintTimeoutMs;
    {
        PrinterSettings settings(printerName_);
        UserRegistryKey key = openPrinterKey(settings, KEY_QUERY_VALUE);
        DWORD value = 0;
        DWORD type = 0;
        DWORD bytes = sizeof value;
        if (key
            && RegQueryValueExW(key.key(), u"waitForPrintingToComleteTimeout", nullptr, &type,
                                reinterpret_cast<BYTE*>(&value), &bytes)
                   == ERROR_SUCCESS
            && type == REG_DWORD)
            timeout = value;
    }
    // Without an event of its own the job waits on the one of that name, if there is one.
    std::unique_ptr<NamedEvent> event = std::move(finishEvent_);
    if (!event)
        event = std::make_unique<NamedEvent>(finishEventName());
    if (!event->handle())
        event->setHandle(OpenEventW(EVENT_ALL_ACCESS, FALSE, event->name().c_str()));
    const DWORD result = event->handle() ? waitForThisJobsSignal(event->handle(), timeout) : WAIT_FAILED;
    // The event goes whatever the outcome, so a late signal of this job finds nobody to complete.
    event.reset();
    return result == WAIT_OBJECT_0;
}

DWORD PrintDoc::waitForThisJobsSignal(HANDLE event, DWORD timeout) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout);
    DWORD remaining = timeout;
    for (;;) {
        const DWORD result = WaitForSingleObject(event, remaining);
        if (result != WAIT_OBJECT_0)
            return result;
        // Every job shares the one event: the driver of an earlier job that gave up may signal it late,
        // naming its own file. This job waits on for its own driver.
        PrinterSettings settings(printerName_);
        const std::u16string lastFile = readLastFile(settings);
        if (lastFile.empty() || isThisJobsFile(lastFile))
            return WAIT_OBJECT_0;
        if (timeout != INFINITE) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return WAIT_TIMEOUT;
            remaining = DWORD(left);
        }
    }
}

bool PrintDoc::postProcess(bool startViewer, std::u16string_view outputPath)
{
    PrinterSettings settings;
    if (startViewer) {
        std::u16string viewer;
        if (!driverDirFile(viewer, 290, u"hlwview.exe")) {
            logError(__FILE__, __LINE__, u"unable to getfilename\n");
            return false;
        }
        // An argument vector, not a command line: the driver folder's path may hold blanks and quotes.
        if (!runProgram({viewer, u"-useRegistryParams"}, nullptr, true, nullptr)) {
            logError(__FILE__, __LINE__, u"unable to start viewer");
            return false;
        }
        return true;
    }

    const std::u16string lastFile = readLastFile(settings);
    if (lastFile.empty()) {
        logError(__FILE__, __LINE__, u"docpath not in registry");
        return false;
    }
    if (!isThisJobsFile(lastFile)) {
        logError(__FILE__, __LINE__, u"the printed file belongs to another print job [" + lastFile + u"]");
        return false;
    }
    const std::u16string output(outputPath);
    // The driver wrote the output itself: moving or copying it onto itself would delete it.
    if (sameFile(lastFile, output))
        return true;
    if (MoveFileW(lastFile.c_str(), output.c_str()))
        return true;
    if (!CopyFileW(lastFile.c_str(), output.c_str(), FALSE)) {
        logError(__FILE__, __LINE__, u"CopyFile failed");
        // The job has failed and nobody else will take its file: left in the spool folder it would
        // stay there for good.
        DeleteFileW(lastFile.c_str());
        return false;
    }
    if (!DeleteFileW(lastFile.c_str())) {
        logError(__FILE__, __LINE__, u"DeleteFile failed");
        return false;
    }
    return true;
}
