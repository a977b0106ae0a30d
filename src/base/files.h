// Whole files into memory, and files written whole or not at all.
#pragma once

#include "base/membuffer.h"

#include <memory>
#include <string>

// Reads the file at `path` (UTF-8) into a new buffer with a NUL after its last byte; `size` receives
// the file's size. Null when the file is empty, cannot be read, or is too large for the engine's
// 32-bit offsets.
std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size);
std::unique_ptr<char[]> readWholeFile(const std::u16string& path, int& size);

// Writes `data` to `path` so that the file either holds all of it or is left as it was: a temporary
// file in the same folder, written, flushed to disk and renamed over `path` (through AtomicFile, so
// a symbolic link stays a link). False on any failure, with the thread's Windows-style last error
// set (a full disk is an error, never a short file).
bool writeFileAtomically(const std::string& path, const void* data, size_t size);
bool writeFileAtomically(const std::u16string& path, const void* data, size_t size);

// A sink that becomes the file at `path` only when committed: the bytes go to a temporary file in
// the same folder (through a buffer, so a large document is never held twice in memory), and commit
// flushes them to disk and renames the file over `path`. A symbolic link (or a chain of them) is
// followed: the temporary file goes beside the file it finally names, which is replaced or, for a
// dangling link, created; a loop of links fails at open. Dropped without a commit, the temporary
// file goes and `path` is left as it was. A failed write is sticky: every later write and the commit
// fail, with the thread's Windows-style last error set.
class AtomicFile : public WriteBytes {
public:
    AtomicFile() = default;
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool open(const std::string& path);
    bool open(const std::u16string& path);
    bool writeBytes(const void* data, int length) override;
    char lastByte() const override { return lastByte_; }
    int size() const override { return size_; }
    bool failed() const noexcept { return error_ != 0; }
    bool commit();

private:
    bool flush();
    void fail(int error);
    void discard() noexcept;

    std::string path_;
    std::string temp_;
    std::string folder_;
    int fd_ = -1;
    int error_ = 0;
    int size_ = 0;
    char lastByte_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    int buffered_ = 0;
};
