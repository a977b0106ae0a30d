// Printer device contexts, for the paper size of a printer.
#include "platform/spooler/printertable.h"
#include "platform/spooler/spooler.h"

#include "base/winerror.h"

#include <mutex>
#include <set>

// Holds the paper size copied from the printer's record when the context is made, so a later
// change to the printer does not reach an open context.
struct DeviceContextObject {
    DWORD widthMm = 0;
    DWORD heightMm = 0;
};

namespace {

// The live contexts, so that a stale or foreign pointer is refused instead of read.
std::mutex contextsLock;
// The set is touched only with contextsLock held. Membership, not the pointer's contents, decides
// whether a handle is accepted.
std::set<const DeviceContextObject*>& liveContexts()
{
    static std::set<const DeviceContextObject*> contexts;
    return contexts;
}

bool isLive(HDC dc)
{
    std::lock_guard lock(contextsLock);
    return liveContexts().count(dc) != 0;
}

} // namespace

HDC CreateDCW(const WCHAR*, const WCHAR* device, const WCHAR*, const void* devMode)
{
    if (!device || devMode) {
        setLastError(winerr::InvalidParameter);
        return nullptr;
    }
    const auto printer = findPrinter(device);
    if (!printer) {
        setLastError(uint32_t(ERROR_INVALID_PRINTER_NAME));
        return nullptr;
    }
    auto* dc = new DeviceContextObject{printer->paperWidthMm, printer->paperHeightMm};
    std::lock_guard lock(contextsLock);
    liveContexts().insert(dc);
    return dc;
}

// An unknown or deleted handle gives 0, as does any index other than HORZSIZE and VERTSIZE, and no
// last error is set.
int GetDeviceCaps(HDC dc, int index)
{
    if (!isLive(dc))
        return 0;
    switch (index) {
    case HORZSIZE:
        return int(dc->widthMm);
    case VERTSIZE:
        return int(dc->heightMm);
    default:
        return 0;
    }
}

BOOL DeleteDC(HDC dc)
{
    {
        std::lock_guard lock(contextsLock);
        // The handle leaves the set before it is freed, so a second DeleteDC of it fails with
        // InvalidHandle instead of freeing it twice.
        if (liveContexts().erase(dc) == 0) {
            setLastError(winerr::InvalidHandle);
            return FALSE;
        }
    }
    delete dc;
    return TRUE;
}
