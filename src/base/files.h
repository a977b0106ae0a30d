// Whole files into memory.
#pragma once

#include <memory>
#include <string>

// Reads the file at `path` (UTF-8) into a new buffer with a NUL after its last byte; `size` receives
// the file's size. Null when the file is empty, cannot be read, or is too large for the engine's
// 32-bit offsets.
std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size);
std::unique_ptr<char[]> readWholeFile(const std::u16string& path, int& size);
