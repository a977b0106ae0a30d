#include "base/text.h"
#include "platform/process/process.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

std::u16string moduleFileName()
{
    // readlink gives no length up front: grow until the link fits with room to spare.
    for (size_t size = 512; size <= (1u << 20); size *= 4) {
        std::vector<char> buffer(size);
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            setLastError(win32FromErrno(errno));
            return {};
        }
        if (static_cast<size_t>(length) < buffer.size())
            return toWide(std::string_view(buffer.data(), static_cast<size_t>(length)));
    }
    setLastError(winerr::FilenameTooLong);
    return {};
}

DWORD GetModuleFileNameW(void* module, WCHAR* buffer, DWORD size)
{
    if (module) {
        // Only the program itself is a module here; no library is loaded by name.
        setLastError(winerr::InvalidHandle);
        return 0;
    }
    const std::u16string path = moduleFileName();
    if (path.empty())
        return 0;
    if (!buffer || size == 0) {
        setLastError(winerr::InsufficientBuffer);
        return 0;
    }
    if (path.size() >= size) {
        path.copy(buffer, size - 1);
        buffer[size - 1] = 0;
        setLastError(winerr::InsufficientBuffer);
        return size;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}
