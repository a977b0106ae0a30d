#include "base/files.h"

#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"

#include <cerrno>
#include <climits>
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

bool writeFileAtomically(const std::string& path, const void* data, size_t size)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    unsigned char noise[6];
    fillRandom(noise, sizeof noise);
    std::string temp = folder + "/." + base + ".";
    for (unsigned char c : noise)
        temp += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
    temp += ".tmp";

    // Keep the permissions of a file that is replaced.
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        setLastError(win32FromErrno(errno));
        return false;
    }
    const auto* p = static_cast<const char*>(data);
    size_t written = 0;
    int error = 0;
    while (written < size) {
        const ssize_t r = ::write(fd, p + written, size - written);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            error = r < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<size_t>(r);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        setLastError(win32FromErrno(error));
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    setLastError(winerr::Success);
    return true;
}

bool writeFileAtomically(const std::u16string& path, const void* data, size_t size)
{
    return writeFileAtomically(toNarrow(path), data, size);
}
