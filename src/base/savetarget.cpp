#include "base/caller.h"
#include "base/files.h"
#include "base/winerror.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows for one path (Linux's MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's protected_symlinks rule, kept in every folder and not only in sticky world-writable
// ones: a service that writes where its callers point cannot tell a shared folder from a private
// one by its mode (a group drop folder is as open as /tmp to its members).
bool mayFollow(const std::string& link, const struct stat& linkInfo)
{
    if (linkInfo.st_uid == fileUid())
        return true;
    struct stat folder {};
    return ::stat(folderOf(link).c_str(), &folder) == 0 && folder.st_uid == linkInfo.st_uid;
}

} // namespace

std::string resolveSaveTarget(const std::string& path, int& error, std::string* refusedLink)
{
    error = 0;
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        // Anything that is not a link (a regular file, nothing at all, a missing folder) is the
        // target itself: opening the new file beside it reports a real fault.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        if (hop == kMaxLinkHops)
            break;
        if (!mayFollow(current, st)) {
            error = EACCES;
            if (refusedLink)
                *refusedLink = current;
            return {};
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = 0;
        while ((n = ::readlink(current.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(n) == target.size())
            target.resize(target.size() * 2); // the link grew between lstat and readlink
        if (n <= 0)
            return current;
        target.resize(static_cast<size_t>(n));
        if (target[0] != '/') {
            const size_t slash = current.find_last_of('/');
            if (slash != std::string::npos)
                target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
    error = ELOOP;
    return {};
}

namespace {

int openFileToAppend(const std::string& path)
{
    int error = 0;
    const std::string target = resolveSaveTarget(path, error);
    if (error != 0) {
        setLastError(win32FromErrno(error));
        return -1;
    }
    // O_NOFOLLOW: a link planted after the check is refused, not followed.
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        // ENXIO: a FIFO nobody reads (or a device that is not there), which a wait would not mend.
        setLastError(errno == ENXIO ? winerr::OpenFailed : win32FromErrno(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setLastError(winerr::OpenFailed);
        return -1;
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(fd);
        setLastError(win32FromErrno(error));
        return -1;
    }
    return fd;
}

} // namespace

bool appendToFile(const std::string& path, std::string_view text)
{
    const int fd = openFileToAppend(path);
    if (fd < 0)
        return false;
    ssize_t written = 0;
    do
        written = ::write(fd, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    const int error = written < 0 ? errno : (size_t(written) < text.size() ? ENOSPC : 0);
    ::close(fd);
    if (error != 0)
        setLastError(win32FromErrno(error));
    return error == 0;
}

bool takeOverOwnerAndMode(int fd, const struct stat& replaced)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return false;
    if (now.st_uid != replaced.st_uid || now.st_gid != replaced.st_gid) {
        // Only a thread with the privilege may give a file away; one acting for a caller keeps the
        // file the caller's, and may still give it the old group when the caller belongs to it.
        if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && now.st_gid != replaced.st_gid &&
            ::fchown(fd, uid_t(-1), replaced.st_gid) != 0) {
            // The file keeps the group it was made with.
        }
    }
    // After the owner. The set-user-ID and set-group-ID bits are never carried over: the new bytes
    // are not the program the old file's owner marked, and a server writing for its callers must
    // not make one of its callers' files run as someone else.
    return ::fchmod(fd, replaced.st_mode & 01777) == 0;
}
