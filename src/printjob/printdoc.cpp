#include "printjob/printdoc.h"

#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/fileops.h"
#include "printjob/utilities.h"

#include <atomic>
#include <filesystem>
#include <mutex>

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
constexpr size_t kMaxRegistryPath = 260; // characters of "lastfile" with its terminator

std::mutex semaphoreLock;
std::shared_ptr<PrintSemaphore>& processSemaphore()
{
    static std::shared_ptr<PrintSemaphore> semaphore;
    return semaphore;
}

std::atomic<int> securityFailureStep{0};

std::u16string finishEventName()
{
    std::u16string name = objectNamePrefix();
    name += u"FinishPrintEv";
    return name;
}

// Whether both paths name one existing file (the driver may have written the output itself).
bool sameFile(std::u16string_view a, std::u16string_view b)
{
    std::error_code error;
    return std::filesystem::equivalent(toNarrow(a), toNarrow(b), error) && !error;
}

} // namespace

std::u16string objectNamePrefix()
{
    DWORD major = 0;
    getPlatformId(&major, nullptr);
    return major >= 5 ? u"Local\\" : u"";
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
    const DWORD result = event->handle() ? WaitForSingleObject(event->handle(), timeout) : WAIT_FAILED;
    // The event goes whatever the outcome, so a late signal of this job finds nobody to complete.
    event.reset();
    return result == WAIT_OBJECT_0;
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
        // Quoted, so that a driver folder with blanks in its path still names one program.
        std::u16string commandLine = u"\"";
        commandLine += viewer;
        commandLine += u"\" -useRegistryParams";
        if (!runProcess(commandLine, nullptr, true, nullptr, 0)) {
            logError(__FILE__, __LINE__, u"unable to start viewer");
            return false;
        }
        return true;
    }

    char16_t lastFile[kMaxRegistryPath] = {};
    {
        UserRegistryKey key = openPrinterKey(settings, KEY_QUERY_VALUE);
        DWORD type = 0;
        DWORD bytes = sizeof lastFile - sizeof(char16_t);
        if (!key
            || RegQueryValueExW(key.key(), u"lastfile", nullptr, &type, reinterpret_cast<BYTE*>(lastFile), &bytes)
                   != ERROR_SUCCESS
            || type != REG_SZ)
            lastFile[0] = 0;
    }
    if (!lastFile[0]) {
        logError(__FILE__, __LINE__, u"docpath not in registry");
        return false;
    }
    const std::u16string output(outputPath);
    // The driver wrote the output itself: moving or copying it onto itself would delete it.
    if (sameFile(lastFile, output))
        return true;
    if (MoveFileW(lastFile, output.c_str()))
        return true;
    if (!CopyFileW(lastFile, output.c_str(), FALSE)) {
        logError(__FILE__, __LINE__, u"CopyFile failed");
        return false;
    }
    if (!DeleteFileW(lastFile)) {
        logError(__FILE__, __LINE__, u"DeleteFile failed");
        return false;
    }
    return true;
}
