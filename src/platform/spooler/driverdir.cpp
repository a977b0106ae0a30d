// The printer-driver folder under the root.
#include "platform/spooler/spooler.h"

#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"

#include <cstring>

namespace {

std::string driverFolder() { return ravenquillRoot() + "/spool/drivers/w32x86"; }

} // namespace

// Empty server and environment strings count as null, and needed must be given. The folder is
// created before it is measured, and *needed gets its size in bytes even when the buffer then
// proves too small.
BOOL GetPrinterDriverDirectoryW(const WCHAR* server, const WCHAR* environment, DWORD level, BYTE* buffer,
                                DWORD bufferSize, DWORD* needed)
{
    if ((server && *server) || (environment && *environment) || !needed) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    if (level != 1) {
        setLastError(uint32_t(ERROR_INVALID_LEVEL));
        return FALSE;
    }
    const std::string folder = driverFolder();
    if (!ensureRavenquillFolder(folder))
        return FALSE;
    const std::u16string path = toWide(folder);
    // UTF-16 units plus the NUL, two bytes each: a 40-character path needs 82 bytes.
    const DWORD bytes = DWORD((path.size() + 1) * sizeof(WCHAR));
    *needed = bytes;
    if (!buffer || bufferSize < bytes) {
        setLastError(winerr::InsufficientBuffer);
        return FALSE;
    }
    std::memcpy(buffer, path.c_str(), bytes);
    return TRUE;
}

std::u16string printerDriverVersionFolder(std::u16string_view version)
{
    // Refusing separators, "." and ".." keeps the result a direct child of the driver folder, so
    // "3" gives "<driver folder>/3".
    if (version.empty() || version.find_first_of(u"/\\") != std::u16string_view::npos || version == u"."
        || version == u"..") {
        setLastError(winerr::InvalidParameter);
        return {};
    }
    std::string folder = driverFolder();
    folder += '/';
    folder += toNarrow(version);
    if (!ensureRavenquillFolder(folder))
        return {};
    return toWide(folder);
}
