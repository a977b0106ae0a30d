// Print jobs: the job's bytes go to a spool file that the printer's driver program renders.
#include "platform/process/leftovers.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"
#include "platform/spooler/printertable.h"
#include "platform/spooler/spooler.h"

#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"

#include <atomic>
#include <cstdio>

namespace {

// Written to by printDocument and swept by removeAbandonedSpoolFiles.
std::string spoolFolder() { return ravenquillRoot() + "/spool/PRINTERS"; }

// A spool file is named after the process that prints it, so a sweeper can tell whose it is.
std::string newSpoolFile()
{
    // Shared by every thread of the process, so concurrent jobs get distinct names. Process 4242's
    // third job becomes ".../04242-3.spl".
    static std::atomic<unsigned> counter{0};
    const std::string folder = spoolFolder();
    if (!ensureRavenquillFolder(folder))
        return {};
    return formatText("%s/%05u-%u.spl", folder.c_str(), unsigned(GetCurrentProcessId()), counter.fetch_add(1) + 1);
}

} // namespace

void removeAbandonedSpoolFiles()
{
    // Example: ".04242-3.spl.x1.tmp" loses its dot and gives owner 4242. It is taken only if it
    // contains ".spl" and process 4242 is gone, so files of live processes stay.
    removeAbandonedEntries(spoolFolder(), [](std::string_view name) {
        // The temporary file of a write that never finished is ".<spool file name>.<random>.tmp".
        if (name.starts_with('.'))
            name.remove_prefix(1);
        const pid_t owner = ownerPidInName(name, "", '-');
        return owner > 0 && name.find(".spl") != std::string_view::npos && processGone(owner);
    });
}

// Blocks until the driver program exits. exitCode, if given, receives the driver's exit code, and
// TRUE needs both a clean wait and exit code 0.
BOOL printDocument(const WCHAR* printerName, const WCHAR* documentName, const void* data, size_t size,
                   DWORD* exitCode)
{
    // A null printer name fails the same way as an unknown one.
    const auto printer = printerName ? findPrinter(printerName) : std::nullopt;
    if (!printer) {
        setLastError(uint32_t(ERROR_INVALID_PRINTER_NAME));
        return FALSE;
    }
    if (printer->driverProgram.empty()) {
        setLastError(winerr::FileNotFound);
        return FALSE;
    }
    const std::string spool = newSpoolFile();
    // An empty job passes "" so data may be null. The spool file is written whole before any
    // driver starts.
    if (spool.empty() || !writeFileAtomically(spool, size ? data : "", size))
        return FALSE;

    // The driver gets, in this order, the printer name, port, document name (empty when null) and
    // the spool file path.
    const std::vector<std::string> argv{toNarrow(printer->driverProgram), toNarrow(printer->name),
                                        toNarrow(printer->port), toNarrow(documentName ? documentName : u""), spool};
    ProcessStart start;
    start.detached = true;
    PROCESS_INFORMATION info;
    // The error from createProcess is saved and restored around std::remove, so the cleanup cannot
    // replace it.
    if (!createProcess(argv, start, &info)) {
        const uint32_t error = getLastError();
        std::remove(spool.c_str());
        setLastError(error);
        return FALSE;
    }
    ProcessHandle driver(info.hProcess);
    // If the wait or the exit-code query fails, the caller's exitCode receives STILL_ACTIVE.
    DWORD code = STILL_ACTIVE;
    const bool ended = waitForProcess(driver.get(), INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(driver.get(), &code);
    // Once the driver has started, the spool file is removed whether the driver succeeded or not.
    std::remove(spool.c_str());
    if (exitCode)
        *exitCode = code;
    if (!ended || code != 0) {
        setLastError(uint32_t(ERROR_PRINT_CANCELLED));
        return FALSE;
    }
    setLastError(0);
    return TRUE;
}
