/*
 * Reads whole regular files into memory and writes whole files through AtomicFile. openRegularFile
 * is the gate for reads: it opens without waiting, refuses anything but a regular file, then
 * restores blocking reads. readWholeFile sizes its buffer from fstat and reads exactly that many
 * bytes. The UTF-16 overloads convert the path with toNarrow and call the narrow ones.
 */
#include "base/files.h"

#include "base/text.h"
#include "base/winerror.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openRegularFile(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the flag changes
    // nothing for a regular file, and is cleared again before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setLastError(win32FromErrno(errno));
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        setLastError(winerr::OpenFailed);
        return -1;
    } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        setLastError(win32FromErrno(error));
        return -1;
    }
    return fd;
}

std::string notRegularFileMessage(const std::string& path)
{
    return "Not a regular file [" + path + "]";
}

std::u16string notRegularFileMessage(const std::u16string& path)
{
    return u"Not a regular file [" + path + u"]";
}

std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size)
{
    size = 0;
    const int fd = openRegularFile(path);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // A file that cannot be examined, is empty, or has INT_MAX bytes or more answers null without
    // setting the last error here.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size >= INT_MAX) {
        ::close(fd);
        return nullptr;
    }
    const auto n = static_cast<size_t>(st.st_size);
    // One byte more holds the trailing NUL; nothrow turns a failed allocation into null.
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
    // A read that ends early, as on a file shrunk while it was read, gives null.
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
    // AtomicFile writes take an int length, so a larger size fails first with the Windows code for
    // EFBIG.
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
