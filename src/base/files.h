// Whole files into memory.
#pragma once

#include <memory>
#include <string>

// Reads the file at `path` (UTF-8) into a new buffer with a NUL after its last byte; `size` receives
// the file's size. Null when the file is empty, cannot be read, or is too large for the engine's
// 32-bit offsets.
std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size);
std::unique_ptr<char[]> readWholeFile(const std::u16string& path, int& size);

// Writes `data` to `path` so that the file either holds all of it or is left as it was: a temporary
// file in the same folder, written, flushed to disk and renamed over `path`. False on any failure,
// with the thread's Windows-style last error set (a full disk is an error, never a short file).
bool writeFileAtomically(const std::string& path, const void* data, size_t size);
bool writeFileAtomically(const std::u16string& path, const void* data, size_t size);
