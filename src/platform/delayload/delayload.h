#pragma once
// Libraries loaded on their first call, as Windows loads a delay-loaded DLL. A program that links one
// through rq_delay_load (delayload.cmake) calls its functions as usual; each call goes through a
// small trampoline that jumps to the library's function once it is bound. The first call of a
// function binds it, and the first call into the library loads it.

#include <atomic>
#include <cstdint>

// One delay-loaded library: its file and, once loaded, its handle.
struct DelayLibrary {
    const char* soname;
    std::atomic<void*> handle;
};

// Called by a trampoline whose slot is still empty, with the trampoline's record: a 32-bit distance
// from the record to the slot, then the function's NUL-terminated name. Loads the library if needed,
// binds the function into the slot and returns it. A library or function that cannot be found ends
// the process with a message, as the loader does at start-up for a linked library.
extern "C" void* rq_delayload_bind(DelayLibrary* library, const char* record);

// Whether a library's first call has loaded it.
bool delayLibraryLoaded(const DelayLibrary& library) noexcept;
