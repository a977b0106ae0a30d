#include "platform/delayload/delayload.h"

#include "base/diag.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex loadMutex;

[[noreturn]] void fail(const char* what, const char* name, const char* reason) noexcept
{
    // The same report as the loader's for a missing library, on stderr, and in the diagnostics
    // channel where a server's operator looks.
    const char* parts[] = {"ravenquill: ", what, " ", name, ": ", reason ? reason : "not found", "\n"};
    for (const char* part : parts)
        if (::write(STDERR_FILENO, part, std::strlen(part)) < 0)
            break;
    try {
        std::string line;
        for (const char* part : parts)
            line += part;
        line.pop_back();
        diagWrite(DiagKind::Debug, line);
    } catch (...) {
    }
    std::abort();
}

void* load(DelayLibrary* library)
{
    void* handle = library->handle.load(std::memory_order_acquire);
    if (handle)
        return handle;
    std::lock_guard lock(loadMutex);
    handle = library->handle.load(std::memory_order_relaxed);
    if (!handle) {
        // Global, as a linked library is: plug-ins the library loads itself may expect its symbols.
        handle = dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
        if (!handle)
            fail("cannot load", library->soname, dlerror());
        library->handle.store(handle, std::memory_order_release);
    }
    return handle;
}

} // namespace

extern "C" void* rq_delayload_bind(DelayLibrary* library, const char* record)
{
    std::int32_t distance;
    std::memcpy(&distance, record, sizeof distance);
    void** slot = reinterpret_cast<void**>(const_cast<char*>(record) + distance);
    const char* name = record + sizeof distance;
    void* function = dlsym(load(library), name);
    if (!function)
        fail("cannot bind", name, dlerror());
    // Trampolines read their slot without a lock; a racing first call binds the same address.
    __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    return function;
}

bool delayLibraryLoaded(const DelayLibrary& library) noexcept
{
    return library.handle.load(std::memory_order_acquire) != nullptr;
}
