#include "platform/process/fileops.h"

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

bool copyBytes(int in, int out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR)
                return false;
            if (put > 0)
                done += put;
        }
    }
}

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

bool copyFile(const std::string& from, const std::string& to, bool failIfExists)
{
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return fail(errno, from);
    struct stat source{};
    if (fstat(in.get(), &source) != 0)
        return fail(errno, from);
    if (S_ISDIR(source.st_mode) || isFolder(to)) {
        setLastError(winerr::AccessDenied);
        return false;
    }
    if (failIfExists && exists(to)) {
        setLastError(winerr::FileExists);
        return false;
    }
    std::string temp = parentOf(to) + "/.rqcopy.XXXXXX";
    const int tempFd = mkostemp(temp.data(), O_CLOEXEC);
    if (tempFd < 0)
        return fail(errno, to);
    Fd out(tempFd);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    bool ok = copyBytes(in.get(), out.get()) && fchmod(out.get(), source.st_mode & 07777) == 0
              && futimens(out.get(), times) == 0 && fsync(out.get()) == 0;
    int error = ok ? 0 : errno;
    if (ok)
        error = failIfExists ? renameNoReplace(temp, to) : (rename(temp.c_str(), to.c_str()) == 0 ? 0 : errno);
    if (error == 0)
        return true;
    unlink(temp.c_str());
    setLastError(error == EEXIST ? winerr::FileExists : errorFor(error, to));
    return false;
}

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
        error = rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
