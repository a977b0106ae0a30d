#include "platform/process/fileops.h"

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFolder(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

// Windows tells a missing file (its folder exists) from a missing folder on the way.
uint32_t errorFor(int error, const std::string& path)
{
    if (error == ENOENT && !isFolder(parentOf(path)))
        return winerr::PathNotFound;
    return win32FromErrno(error);
}

bool fail(int error, const std::string& path)
{
    setLastError(errorFor(error, path));
    return false;
}

bool narrowArgs(const WCHAR* from, const WCHAR* to, std::string& narrowFrom, std::string& narrowTo)
{
    if (!from || !to || !*from || !*to) {
        setLastError(winerr::InvalidParameter);
        return false;
    }
    narrowFrom = toNarrow(from);
    narrowTo = toNarrow(to);
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Renames without replacing; EEXIST when `to` exists. Falls back to a check and a rename on file
// systems without RENAME_NOREPLACE.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (exists(to))
        return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies a file's content, permissions and times through AtomicFile: the copy appears whole or not
// at all, a symbolic link at `to` is followed only as a save follows it, and a replaced file keeps
// its own permissions (and owner, where this thread may keep it).
bool copyFile(const std::string& from, const std::string& to, bool failIfExists)
{
    // Never waiting on a FIFO: a source that is not a regular file is refused as a folder is.
    Fd in(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0)
        return fail(errno, from);
    struct stat source{};
    if (fstat(in.get(), &source) != 0)
        return fail(errno, from);
    if (!S_ISREG(source.st_mode) || isFolder(to)) {
        setLastError(winerr::AccessDenied);
        return false;
    }
    if (const int flags = fcntl(in.get(), F_GETFL); flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errno, from);
    if (failIfExists && exists(to)) {
        setLastError(winerr::FileExists);
        return false;
    }
    AtomicFile::Options options;
    options.newFileMode = int(source.st_mode & 01777); // a copy never runs as the source's owner
    options.replace = !failIfExists;
    options.setTimes = true;
    options.times[0] = source.st_atim;
    options.times[1] = source.st_mtim;
    AtomicFile out;
    bool ok = out.open(to, options);
    char buffer[65536];
    while (ok) {
        const ssize_t got = read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errno, from);
        if (got == 0)
            break;
        ok = out.writeBytes(buffer, int(got));
    }
    if (ok && out.commit())
        return true;
    const int error = out.errorNumber();
    setLastError(error == EEXIST ? winerr::FileExists : errorFor(error, to));
    return false;
}

// A rename that replaces a regular file gives the moved file the replaced file's permissions (and
// owner, where this thread may) before it takes the name, so the name never shows other ones; when
// the rename fails, the moved file gets its own back.
class KeepReplacedLook {
public:
    KeepReplacedLook(const std::string& from, const std::string& to)
    {
        struct stat replaced{};
        if (lstat(to.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode))
            return;
        fd_ = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 || fstat(fd_, &original_) != 0 || !S_ISREG(original_.st_mode)) {
            forget();
            return;
        }
        takeOverOwnerAndMode(fd_, replaced);
    }
    ~KeepReplacedLook() { forget(); }
    KeepReplacedLook(const KeepReplacedLook&) = delete;
    KeepReplacedLook& operator=(const KeepReplacedLook&) = delete;

    void undo()
    {
        if (fd_ >= 0)
            takeOverOwnerAndMode(fd_, original_);
    }

private:
    void forget()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    struct stat original_{};
};

} // namespace

BOOL MoveFileExW(const WCHAR* fromW, const WCHAR* toW, DWORD flags)
{
    std::string from;
    std::string to;
    if (!narrowArgs(fromW, toW, from, to))
        return FALSE;
    struct stat source{};
    if (lstat(from.c_str(), &source) != 0)
        return fail(errno, from);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    int error = 0;
    if (replace) {
        // Windows never replaces a folder, nor puts a folder in place of a file.
        if (exists(to) && (isFolder(to) || S_ISDIR(source.st_mode))) {
            setLastError(winerr::AccessDenied);
            return FALSE;
        }
        KeepReplacedLook look(from, to);
        error = rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (error != 0)
            look.undo();
    } else {
        error = renameNoReplace(from, to);
    }
    if (error == 0)
        return TRUE;
    if (error == EEXIST || (error == ENOTEMPTY && !replace)) {
        setLastError(winerr::AlreadyExists);
        return FALSE;
    }
    if (error != EXDEV)
        return fail(error, to);
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(source.st_mode)) {
        setLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
    }
    const bool replacing = replace && exists(to);
    if (!copyFile(from, to, !replace)) {
        if (getLastError() == winerr::FileExists)
            setLastError(winerr::AlreadyExists);
        return FALSE;
    }
    if (unlink(from.c_str()) == 0)
        return TRUE;
    // The move did not happen: the source stays, and so the copy goes again, unless it took the
    // place of a file that cannot come back (the source is then in both places, nothing is lost).
    error = errno;
    if (!replacing)
        unlink(to.c_str());
    return fail(error, from);
}

BOOL MoveFileW(const WCHAR* from, const WCHAR* to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(const WCHAR* fromW, const WCHAR* toW, BOOL failIfExists)
{
    std::string from;
    std::string to;
    if (!narrowArgs(fromW, toW, from, to))
        return FALSE;
    return copyFile(from, to, failIfExists != FALSE) ? TRUE : FALSE;
}

BOOL DeleteFileW(const WCHAR* pathW)
{
    if (!pathW || !*pathW) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    const std::string path = toNarrow(pathW);
    if (unlink(path.c_str()) != 0)
        return fail(errno, path);
    return TRUE;
}

DWORD GetFileAttributesW(const WCHAR* pathW)
{
    if (!pathW || !*pathW) {
        setLastError(winerr::InvalidParameter);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = toNarrow(pathW);
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        fail(errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = 0;
    if (S_ISDIR(info.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(info.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 1 && name[0] == '.' && name != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(const WCHAR* pathW, const void*)
{
    if (!pathW || !*pathW) {
        setLastError(winerr::InvalidParameter);
        return FALSE;
    }
    const std::string path = toNarrow(pathW);
    if (mkdir(path.c_str(), 0777) == 0)
        return TRUE;
    if (errno == EEXIST)
        setLastError(winerr::AlreadyExists);
    else
        setLastError(errno == ENOENT ? winerr::PathNotFound : win32FromErrno(errno));
    return FALSE;
}
