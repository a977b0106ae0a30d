#include "base/files.h"

#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size)
{
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastError(win32FromErrno(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size >= INT_MAX) {
        ::close(fd);
        return nullptr;
    }
    const auto n = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> data(new (std::nothrow) char[n + 1]);
    if (!data) {
        ::close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, data.get() + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got != n)
        return nullptr;
    data[n] = '\0';
    size = static_cast<int>(n);
    return data;
}

std::unique_ptr<char[]> readWholeFile(const std::u16string& path, int& size)
{
    return readWholeFile(toNarrow(path), size);
}

namespace {

constexpr int kFileBufferSize = 1 << 16;

// As many links as the kernel follows for one path (Linux's MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

// The file a save to `path` must replace: when `path` is a symbolic link (or a chain of them), the
// file it finally names, so that the rename replaces that file and the link stays a link. A relative
// link target counts from the link's own folder. A dangling link names the file to create. Empty,
// with `error` set to ELOOP, for a loop or a chain too long to follow.
std::string finalLinkTarget(const std::string& path, int& error)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        // Anything that is not a readable link (a regular file, nothing at all, a missing folder) is
        // the target itself: opening the temporary file beside it reports a real fault.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        if (hop == kMaxLinkHops)
            break;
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

} // namespace

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temp_.c_str());
    }
}

void AtomicFile::fail(int error)
{
    if (error_ == 0)
        error_ = error;
    setLastError(win32FromErrno(error_));
}

bool AtomicFile::open(const std::u16string& path)
{
    return open(toNarrow(path));
}

bool AtomicFile::open(const std::string& path)
{
    discard();
    error_ = 0;
    size_ = 0;
    buffered_ = 0;
    lastByte_ = 0;
    // A save to a symbolic link writes the file the link names: renaming over the link itself
    // would replace it with a plain file.
    int linkError = 0;
    path_ = finalLinkTarget(path, linkError);
    if (linkError != 0) {
        fail(linkError);
        return false;
    }
    const size_t slash = path_.find_last_of('/');
    folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    unsigned char noise[6];
    fillRandom(noise, sizeof noise);
    temp_ = folder_;
    temp_ += "/.";
    temp_ += base;
    temp_ += '.';
    for (unsigned char c : noise)
        temp_ += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
    temp_ += ".tmp";

    // Keep the permissions of a file that is replaced.
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (!buffer_)
        buffer_.reset(new (std::nothrow) unsigned char[kFileBufferSize]);
    if (!buffer_) {
        fail(ENOMEM);
        return false;
    }
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ < 0) {
        fail(errno);
        return false;
    }
    return true;
}

bool AtomicFile::flush()
{
    if (error_ != 0 || fd_ < 0) {
        fail(error_ != 0 ? error_ : EBADF);
        return false;
    }
    int written = 0;
    while (written < buffered_) {
        const ssize_t r = ::write(fd_, buffer_.get() + written, static_cast<size_t>(buffered_ - written));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A write that takes nothing means the disk is full.
            fail(r < 0 ? errno : ENOSPC);
            return false;
        }
        written += static_cast<int>(r);
    }
    buffered_ = 0;
    return true;
}

bool AtomicFile::writeBytes(const void* data, int length)
{
    if (error_ != 0 || fd_ < 0 || length < 0) {
        fail(error_ != 0 ? error_ : (fd_ < 0 ? EBADF : EINVAL));
        return false;
    }
    if (length == 0)
        return true;
    if (length > INT_MAX - size_) {
        fail(EFBIG);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    int left = length;
    while (left > 0) {
        if (buffered_ == kFileBufferSize && !flush())
            return false;
        const int n = std::min(left, kFileBufferSize - buffered_);
        std::memcpy(buffer_.get() + buffered_, p, static_cast<size_t>(n));
        buffered_ += n;
        p += n;
        left -= n;
    }
    size_ += length;
    lastByte_ = static_cast<char>(p[-1]);
    return true;
}

bool AtomicFile::commit()
{
    if (!flush())
        return false;
    if (::fsync(fd_) != 0) {
        fail(errno);
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail(errno);
        ::unlink(temp_.c_str());
        return false;
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        fail(errno);
        ::unlink(temp_.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    setLastError(winerr::Success);
    return true;
}

bool writeFileAtomically(const std::string& path, const void* data, size_t size)
{
    if (size > static_cast<size_t>(INT_MAX)) {
        setLastError(win32FromErrno(EFBIG));
        return false;
    }
    AtomicFile file;
    return file.open(path) && file.writeBytes(data, static_cast<int>(size)) && file.commit();
}

bool writeFileAtomically(const std::u16string& path, const void* data, size_t size)
{
    return writeFileAtomically(toNarrow(path), data, size);
}
