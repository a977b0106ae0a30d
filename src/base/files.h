// Whole files into memory, and files written whole or not at all.
#pragma once

#include "base/membuffer.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

// Opens a file a caller named for reading, and only when it is a regular file: the open never
// waits (a FIFO with no writer, a device), and anything else (a FIFO, a device, a socket, a folder)
// is refused with the thread's last error set to ERROR_OPEN_FAILED (see notRegularFileMessage). The
// descriptor reads as usual (blocking) and closes on exec; -1 with the last error set on failure.
int openRegularFile(const std::string& path);

// The message for a path that openRegularFile refused: "Not a regular file [path]".
std::string notRegularFileMessage(const std::string& path);
std::u16string notRegularFileMessage(const std::u16string& path);

// Reads the file at `path` (UTF-8) into a new buffer with a NUL after its last byte; `size` receives
// the file's size. Null when the file is empty, cannot be read, is not a regular file (opened as
// openRegularFile does, so a FIFO never blocks the call), or is too large for the engine's 32-bit
// offsets.
std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size);
std::unique_ptr<char[]> readWholeFile(const std::u16string& path, int& size);

// Where a file written to `path` lands. A final symbolic link, and each link of a chain, is
// followed only when the link belongs to the account this thread acts with (fileUid()) or to the
// owner of the folder that holds it, as the kernel's protected_symlinks rule has it: a link another
// user planted in a shared folder (/tmp, a drop folder) must not make a save replace the file it
// names. The links are resolved here, not by the kernel, because the file is replaced by a rename.
// A relative link target counts from the link's folder; a dangling link names the file to create.
// Empty on failure, with `error` set: EACCES for a link the rule refuses (its path in `refusedLink`),
// ELOOP for a loop or a chain too long to follow.
std::string resolveSaveTarget(const std::string& path, int& error, std::string* refusedLink = nullptr);

// Appends `text` in one write to the file at `path`, created (0666 less the umask) when it is
// missing: a final symbolic link is followed only as resolveSaveTarget allows, the open never waits
// (a FIFO), and only a regular file is written (else ERROR_OPEN_FAILED). One write keeps lines whole
// when other processes append to the same log. False with the thread's last error set.
bool appendToFile(const std::string& path, std::string_view text);

// Makes the file open as `fd` look as the file `replaced` (lstat's answer for the file it is about
// to replace) does: its owner and group where this thread may give them (a thread acting for a
// caller may not: the file stays the caller's) and its exact permissions, whatever the umask, but
// for the set-user-ID and set-group-ID bits, which the new bytes never get. False only when the
// permissions cannot be set.
bool takeOverOwnerAndMode(int fd, const struct stat& replaced);

// Removes what interrupted saves left in `folder`: temporary files of our pattern
// (".<name>.<random>.tmp") that belong to fileUid() and that no writer holds (each writer holds a
// lock on its file for as long as it writes). With `target` given, only that file's temporary files.
// Answers how many went.
int sweepInterruptedSaves(const std::string& folder, const std::string& target = {});

// Writes `data` to `path` so that the file either holds all of it or is left as it was, through
// AtomicFile (so a symbolic link the rule allows stays a link, and a replaced file keeps its mode and
// owner). False on any failure, with the thread's Windows-style last error set (a full disk is an
// error, never a short file; a link the rule refuses, ERROR_ACCESS_DENIED).
bool writeFileAtomically(const std::string& path, const void* data, size_t size);
bool writeFileAtomically(const std::u16string& path, const void* data, size_t size);

// A sink that becomes the file at `path` only when committed: the bytes go to an unnamed file in
// the target's folder (O_TMPFILE; a named temporary file ".<name>.<random>.tmp", locked while it is
// written, where the file system has no unnamed files), through a buffer, so a large document is
// never held twice in memory. Commit flushes the bytes to disk, gives the file a name and renames it
// over `path`: a save killed midway leaves no file behind (a named one is swept by the next save of
// the same target). A symbolic link is followed as resolveSaveTarget allows: the new file replaces
// (or, for a dangling link, creates) the file the link names and the link stays a link; a link the
// rule refuses fails at open with ERROR_ACCESS_DENIED (refusedLink() names it). A replaced file keeps
// its permissions exactly, and its owner and group where this thread may keep them. Dropped without
// a commit, `path` is left as it was. A failed write is sticky: every later write and the commit
// fail, with the thread's Windows-style last error set.
class AtomicFile : public WriteBytes {
public:
    AtomicFile() = default;
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    struct Options {
        // The permissions of a file that replaces none (a replaced file's own are kept); -1: 0666
        // less the umask.
        int newFileMode = -1;
        // False: the commit fails with ERROR_FILE_EXISTS when the target exists, checked and named
        // in one step.
        bool replace = true;
        // The new file's access and modification times, when set; else the time of writing.
        bool setTimes = false;
        struct timespec times[2] = {};
    };

    bool open(const std::string& path);
    bool open(const std::u16string& path);
    bool open(const std::string& path, const Options& options);
    bool writeBytes(const void* data, int length) override;
    char lastByte() const override { return lastByte_; }
    int size() const override { return size_; }
    bool failed() const noexcept { return error_ != 0; }
    // The errno value of the first failure, 0 while there is none.
    int errorNumber() const noexcept { return error_; }
    bool commit();
    // The symbolic link whose refusal failed the open, else empty.
    const std::string& refusedLink() const noexcept { return refusedLink_; }

private:
    bool openTemporary(mode_t mode);
    bool openNamedTemporary(mode_t mode);
    bool giveName();
    bool flush();
    void fail(int error);
    void discard() noexcept;

    std::string path_;
    std::string base_;
    std::string temp_;  // the named temporary file, empty while the file has no name
    std::string folder_;
    std::string refusedLink_;
    Options options_;
    int dir_ = -1;
    int fd_ = -1;
    int error_ = 0;
    int size_ = 0;
    char lastByte_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    int buffered_ = 0;
};

// While one lives, AtomicFile on this thread writes as it does on a file system without unnamed
// files: through a named temporary file under a lock. Tests take that road with it.
class NamedTemporaryFilesOnly {
public:
    NamedTemporaryFilesOnly() noexcept;
    ~NamedTemporaryFilesOnly();
    NamedTemporaryFilesOnly(const NamedTemporaryFilesOnly&) = delete;
    NamedTemporaryFilesOnly& operator=(const NamedTemporaryFilesOnly&) = delete;

private:
    bool previous_;
};
