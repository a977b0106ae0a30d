#include "base/files.h"

#include "base/text.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<char[]> readWholeFile(const std::string& path, int& size)
{
    size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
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
