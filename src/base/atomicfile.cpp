#include "base/files.h"

#include "base/caller.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFileBufferSize = 1 << 16;

// A temporary file's name: "." + the target's name + "." + kNoiseLength random characters + ".tmp".
constexpr size_t kNoiseLength = 6;
constexpr std::string_view kNoiseCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTempSuffix = ".tmp";

thread_local bool namedTemporaryFilesOnly = false;

// Tries at fresh random names before a save gives up: a clash is already unlikely once.
constexpr int kNameAttempts = 100;

std::string temporaryName(const std::string& base)
{
    unsigned char noise[kNoiseLength];
    fillRandom(noise, sizeof noise);
    std::string name = "." + base + ".";
    for (unsigned char c : noise)
        name += kNoiseCharacters[c % kNoiseCharacters.size()];
    name += kTempSuffix;
    return name;
}

// True for a name temporaryName(target) can give; with `target` empty, for any target's.
bool isTemporaryName(std::string_view name, std::string_view target)
{
    constexpr size_t kTail = 1 + kNoiseLength + kTempSuffix.size(); // ".abcdef.tmp"
    if (name.size() < 2 + kTail || name[0] != '.' || !name.ends_with(kTempSuffix))
        return false;
    const std::string_view tail = name.substr(name.size() - kTail);
    if (tail[0] != '.')
        return false;
    for (char c : tail.substr(1, kNoiseLength))
        if (kNoiseCharacters.find(c) == std::string_view::npos)
            return false;
    const std::string_view base = name.substr(1, name.size() - 1 - kTail);
    return target.empty() || base == target;
}

// An open file description lock: it belongs to the descriptor, not to the process, so two saves on
// two threads of one process hold theirs apart, and it goes when the writer dies however it dies.
bool takeLock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Removes `name` in `dir` when it is what an interrupted save left: a regular file of `uid`, with
// no other name, that no writer holds. The name is removed while this holds the file's lock, so a
// writer that has just created it (and not yet locked it) finds it gone and starts again.
bool sweepLeftover(int dir, const char* name, uid_t uid)
{
    // Never through a link, and never waiting on a FIFO that someone named like a leftover.
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool swept = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1 &&
        takeLock(fd, F_RDLCK)) {
        // The name may have been given to another file since it was opened.
        struct stat named {};
        swept = ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino && ::unlinkat(dir, name, 0) == 0;
    }
    ::close(fd);
    return swept;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

NamedTemporaryFilesOnly::NamedTemporaryFilesOnly() noexcept : previous_(namedTemporaryFilesOnly)
{
    namedTemporaryFilesOnly = true;
}

NamedTemporaryFilesOnly::~NamedTemporaryFilesOnly()
{
    namedTemporaryFilesOnly = previous_;
}

int sweepInterruptedSaves(const std::string& folder, const std::string& target)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (isTemporaryName(entry->d_name, target))
            names.emplace_back(entry->d_name);
    const uid_t uid = fileUid();
    int swept = 0;
    for (const std::string& name : names)
        swept += sweepLeftover(::dirfd(listing), name.c_str(), uid) ? 1 : 0;
    ::closedir(listing);
    return swept;
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard() noexcept
{
    // The name goes before the descriptor: while it is held, no sweep takes the file for a leftover.
    if (!temp_.empty() && dir_ >= 0)
        ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dir_ >= 0) {
        ::close(dir_);
        dir_ = -1;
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
    return open(path, Options{});
}

bool AtomicFile::open(const std::string& path, const Options& options)
{
    discard();
    error_ = 0;
    size_ = 0;
    buffered_ = 0;
    lastByte_ = 0;
    options_ = options;
    refusedLink_.clear();
    // A save to a symbolic link writes the file the link names, where the link may be followed:
    // renaming over the link itself would replace it with a plain file.
    int linkError = 0;
    path_ = resolveSaveTarget(path, linkError, &refusedLink_);
    if (linkError != 0) {
        fail(linkError);
        return false;
    }
    folder_ = folderOf(path_);
    const size_t slash = path_.find_last_of('/');
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);

    if (!buffer_)
        buffer_.reset(new (std::nothrow) unsigned char[kFileBufferSize]);
    if (!buffer_) {
        fail(ENOMEM);
        return false;
    }
    // A folder the thread may only search and write (a drop box) is enough: it is never listed
    // through this descriptor.
    dir_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
        fail(errno);
        return false;
    }
    // A file that replaces another takes its permissions at the commit; until then nobody else may
    // read the new bytes.
    struct stat st {};
    const bool exists = ::fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return openTemporary(exists || options_.newFileMode >= 0 ? 0600 : 0666);
}

bool AtomicFile::openTemporary(mode_t mode)
{
    if (namedTemporaryFilesOnly)
        return openNamedTemporary(mode);
    // An unnamed file goes with the process that writes it, however that process ends.
    fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        // Held from the moment it gets a name at the commit, so no sweep takes it for a leftover.
        if (!takeLock(fd_, F_WRLCK)) {
            fail(errno);
            discard();
            return false;
        }
        return true;
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return openNamedTemporary(mode);
    fail(errno);
    discard();
    return false;
}

bool AtomicFile::openNamedTemporary(mode_t mode)
{
    // Here a killed save leaves its file behind: the next save of the same target removes those
    // whose writer is gone.
    sweepInterruptedSaves(folder_, base_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryName(base_);
        const int fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            fail(errno);
            discard();
            return false;
        }
        // A sweep that took the file for a leftover before it was locked holds it or removed it:
        // start again under another name.
        struct stat st {};
        if (takeLock(fd, F_WRLCK) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            fd_ = fd;
            temp_ = name;
            return true;
        }
        ::close(fd);
    }
    fail(EEXIST);
    discard();
    return false;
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

bool AtomicFile::giveName()
{
    // The only way to name an unnamed file without privilege: its descriptor's link in /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!options_.replace) {
        // linkat never replaces: the name appears with the whole file, or the target existed.
        if (::linkat(AT_FDCWD, self.c_str(), dir_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        fail(errno);
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryName(base_);
        if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = name;
            return true;
        }
        if (errno != EEXIST) {
            fail(errno);
            return false;
        }
    }
    fail(EEXIST);
    return false;
}

namespace {

// Renames without replacing: EEXIST when `to` exists. Where the file system has no
// RENAME_NOREPLACE, a hard link (which never replaces) and the removal of the old name.
int renameNoReplace(int dir, const char* from, const char* to)
{
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::linkat(dir, from, dir, to, 0) != 0)
        return errno;
    ::unlinkat(dir, from, 0);
    return 0;
}

} // namespace

bool AtomicFile::commit()
{
    if (!flush())
        return false;
    // The file that is replaced now, not the one there was at open: it gives its owner and mode.
    struct stat replaced {};
    const bool replacing = options_.replace && ::fstatat(dir_, base_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(replaced.st_mode);
    bool ready = true;
    if (replacing)
        ready = takeOverOwnerAndMode(fd_, replaced);
    else if (options_.newFileMode >= 0)
        ready = ::fchmod(fd_, mode_t(options_.newFileMode) & 07777) == 0;
    // Else the file keeps the mode it was made with: 0666 less the umask, or, when the file it was
    // to replace went meanwhile, 0600.
    if (ready && options_.setTimes)
        ready = ::futimens(fd_, options_.times) == 0;
    if (!ready || ::fsync(fd_) != 0) {
        fail(errno);
        return false;
    }
    const bool named = !temp_.empty();
    if (!named && !giveName())
        return false;
    if (named || options_.replace) {
        const int error = options_.replace ? (::renameat(dir_, temp_.c_str(), dir_, base_.c_str()) == 0 ? 0 : errno)
                                           : renameNoReplace(dir_, temp_.c_str(), base_.c_str());
        if (error != 0) {
            fail(error);
            return false;
        }
    }
    // The file has its name: nothing is left to remove, and the lock goes with the descriptor.
    temp_.clear();
    ::close(fd_);
    fd_ = -1;
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    discard();
    setLastError(winerr::Success);
    return true;
}
