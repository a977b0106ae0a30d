// Files a caller names: inputs opened only as regular files, saves that follow only the symbolic
// links their owner may follow, keep a replaced file's mode and owner, and leave nothing behind
// when they are killed.
#include "base/caller.h"
#include "base/files.h"
#include "base/winerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A scratch folder that anyone may pass through, removed with whatever is left in it.
struct Scratch {
    std::string path;
    Scratch()
    {
        char dir[] = "/tmp/rq_filesXXXXXX";
        path = mkdtemp(dir) ? dir : "";
        if (!path.empty())
            chmod(path.c_str(), 0755);
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct Account {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Account nobody()
{
    Account a;
    if (const passwd* p = getpwnam("nobody")) {
        a.uid = p->pw_uid;
        a.gid = p->pw_gid;
    }
    return a;
}

std::string contentOf(const std::string& path)
{
    int size = 0;
    auto data = readWholeFile(path, size);
    return data ? std::string(data.get(), size) : "<unreadable>";
}

struct stat lstatOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void makeFile(const std::string& path, const std::string& text, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_TRUE(writeFileAtomically(path, text.data(), text.size())) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeFolder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& link, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(lchown(link.c_str(), owner, gid_t(-1)), 0) << link;
}

// Runs `call` on a thread and fails the test, instead of hanging the run, when it has not returned
// within a few seconds; `release` then unblocks it (opening a FIFO's other end, say).
template <class Result>
Result finishesSoon(const std::function<Result()>& call, const std::function<void()>& release)
{
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked";
        release();
    }
    return done.get();
}

// Opening the write end without blocking lets a reader blocked in open() go on (to an empty read).
void releaseFifo(const std::string& fifo)
{
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
}

} // namespace

// A FIFO, a device or a folder is refused at once, and the thread's last error tells it from a
// missing file.
TEST(Files, InputsMustBeRegularFiles)
{
    Scratch dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    makeFile(dir / "doc.pdf", "%PDF-1.4", 0644);
    struct Case {
        std::string path;
        uint32_t error;
    };
    const Case cases[] = {
        {dir / "fifo", winerr::OpenFailed},
        {"/dev/null", winerr::OpenFailed},
        {dir.path, winerr::OpenFailed},
        {dir / "missing", winerr::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The last error is the reading thread's own.
        const uint32_t error = finishesSoon<uint32_t>(
            [&] {
                int size = -1;
                setLastError(winerr::Success);
                return readWholeFile(c.path, size) ? winerr::Success : getLastError();
            },
            [&] { releaseFifo(c.path); });
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(notRegularFileMessage(dir / "fifo"), "Not a regular file [" + dir / "fifo" + "]");
    // A regular file reads as before, blocking reads and all.
    const int fd = openRegularFile(dir / "doc.pdf");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_EQ(contentOf(dir / "doc.pdf"), "%PDF-1.4");
}

// The kernel's protected_symlinks rule, for links resolved here: a link is followed only when the
// acting user or the owner of the link's folder owns it. A refused save fails with
// ERROR_ACCESS_DENIED, names the link, and leaves the file the link names and both folders as they
// were.
TEST(Files, SavesFollowOnlyLinksTheirOwnerMayFollow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make links of other users";
    const Account other = nobody();
    struct Link {
        const char* name;   // in the scratch folder
        const char* target; // relative to the scratch folder
        bool others;        // owned by `nobody`, else by root
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        bool actAsOther;
        const char* refused; // the link refused, or null when the save goes through
        const char* written; // the file the link names
    };
    const Case cases[] = {
        {"another user's link in a shared folder", {{"shared/out.pdf", "private/doc.pdf", true}}, false,
         "shared/out.pdf", "private/doc.pdf"},
        {"a chain through another user's link", {{"shared/a.pdf", "shared/b.pdf", false}, {"shared/b.pdf", "private/doc.pdf", true}},
         false, "shared/b.pdf", "private/doc.pdf"},
        {"one's own link in a shared folder", {{"shared/out.pdf", "private/doc.pdf", false}}, false, nullptr,
         "private/doc.pdf"},
        {"the folder owner's link", {{"theirs/out.pdf", "private/doc.pdf", true}}, false, nullptr, "private/doc.pdf"},
        {"a caller's own link", {{"shared/out.pdf", "theirs/doc.pdf", true}}, true, nullptr, "theirs/doc.pdf"},
        {"the shared folder owner's link, for a caller", {{"shared/out.pdf", "theirs/doc.pdf", false}}, true, nullptr,
         "theirs/doc.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        makeFolder(dir / "shared", 01777);
        makeFolder(dir / "private", 0755);
        makeFolder(dir / "theirs", 0755, other.uid, other.gid);
        makeFile(dir / "private/doc.pdf", "secret", 0600);
        makeFile(dir / "theirs/doc.pdf", "theirs", 0640, other.uid, other.gid);
        for (const Link& l : c.links)
            makeLink(dir / l.target, dir / l.name, l.others ? other.uid : 0);
        const std::string target = dir / c.written;
        const struct stat before = lstatOf(target);
        const std::string content = contentOf(target);
        const std::vector<std::string> folders = {"shared", "private", "theirs"};
        std::vector<std::vector<std::string>> foldersBefore;
        for (const std::string& folder : folders)
            foldersBefore.push_back(entries(dir / folder));

        AtomicFile file;
        bool saved = false;
        {
            std::optional<ActAsCaller> caller;
            if (c.actAsOther) {
                caller.emplace(lookUpCaller(other.uid));
                ASSERT_TRUE(caller->ok());
            }
            saved = file.open(dir / c.links.front().name) && file.write("new bytes") && file.commit();
        }
        for (const Link& l : c.links)
            EXPECT_TRUE(S_ISLNK(lstatOf(dir / l.name).st_mode)) << l.name;
        const struct stat after = lstatOf(target);
        if (c.refused) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(getLastError(), winerr::AccessDenied);
            EXPECT_EQ(file.refusedLink(), dir / c.refused);
            EXPECT_EQ(contentOf(target), content);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            EXPECT_TRUE(saved) << getLastError();
            EXPECT_TRUE(file.refusedLink().empty());
            EXPECT_EQ(contentOf(target), "new bytes");
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        // Nothing new in any folder: no temporary file stays behind.
        for (size_t i = 0; i < folders.size(); ++i)
            EXPECT_EQ(entries(dir / folders[i]), foldersBefore[i]) << folders[i];
    }
}

// A replaced file keeps its exact mode whatever the umask, and its owner and group where the writer
// may keep them; a caller that replaces another's file in its own folder makes the file its own.
// Both ways of writing: an unnamed file, and a named one where the file system has no unnamed files.
TEST(Files, ReplacedFileKeepsItsModeAndOwner)
{
    const bool root = geteuid() == 0;
    const Account other = nobody();
    struct Case {
        const char* what;
        mode_t mode;          // of the file replaced; 0: there is none
        bool othersFile;      // the replaced file is nobody's
        bool actAsOther;
        mode_t expectedMode;
        bool expectOthers;    // the new file is nobody's
        bool needsRoot;
    };
    const Case cases[] = {
        {"group-writable file", 0664, false, false, 0664, false, false},
        {"private file", 0600, false, false, 0600, false, false},
        {"read-only file", 0444, false, false, 0444, false, false},
        {"set-user-ID program: the bits do not pass to the new bytes", 06755, false, false, 0755, false, false},
        {"new file: the umask applies", 0, false, false, 0644, false, false},
        {"another user's file", 0640, true, false, 0640, true, true},
        {"root's file replaced by a caller in the caller's folder", 0666, false, true, 0666, true, true},
    };
    const mode_t savedMask = umask(022);
    for (const bool named : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (named ? ", named temporary file" : ", unnamed file"));
            if (c.needsRoot && !root)
                continue;
            Scratch dir;
            const std::string path = dir / "doc.pdf";
            if (root) {
                ASSERT_EQ(chown(dir.path.c_str(), other.uid, other.gid), 0);
            }
            if (c.mode != 0)
                makeFile(path, "old", c.mode, c.othersFile ? other.uid : geteuid(), c.othersFile ? other.gid : getegid());
            {
                std::optional<NamedTemporaryFilesOnly> namedOnly;
                if (named)
                    namedOnly.emplace();
                std::optional<ActAsCaller> caller;
                if (c.actAsOther) {
                    caller.emplace(lookUpCaller(other.uid));
                    ASSERT_TRUE(caller->ok());
                }
                ASSERT_TRUE(writeFileAtomically(path, "new", 3)) << getLastError();
            }
            const struct stat st = lstatOf(path);
            EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
            EXPECT_EQ(st.st_uid, c.expectOthers ? other.uid : geteuid());
            if (c.othersFile) {
                EXPECT_EQ(st.st_gid, other.gid);
            }
            EXPECT_EQ(contentOf(path), "new");
            EXPECT_EQ(entries(dir.path), std::vector<std::string>{"doc.pdf"});
        }
    }
    umask(savedMask);
}

namespace {

// Starts a save of `path` in a child process that writes a megabyte, tells the parent through
// `ready` and then waits to be killed. Answers the child's pid.
pid_t startSaveAndWait(const std::string& path, bool named, int ready)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::optional<NamedTemporaryFilesOnly> namedOnly;
    if (named)
        namedOnly.emplace();
    AtomicFile file;
    const std::string block(1 << 20, 'x');
    const char ok = file.open(path) && file.writeBytes(block.data(), int(block.size())) ? '1' : '0';
    if (write(ready, &ok, 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

} // namespace

// A save killed midway leaves the target as it was; an unnamed file leaves nothing at all, and a
// named one is swept by the next save of the same target once its writer is gone, never while the
// writer lives.
TEST(Files, KilledSaveLeavesNothingBehind)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        Scratch dir;
        const std::string path = dir / "doc.pdf";
        makeFile(path, "precious", 0640, geteuid(), getegid());
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = startSaveAndWait(path, named, pipeFds[1]);
        ASSERT_GT(child, 0);
        char ok = 0;
        ASSERT_EQ(read(pipeFds[0], &ok, 1), 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        EXPECT_EQ(ok, '1');
        const size_t whileWriting = entries(dir.path).size();
        EXPECT_EQ(whileWriting, named ? 2u : 1u);
        EXPECT_EQ(sweepInterruptedSaves(dir.path), 0); // its writer holds it

        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(contentOf(path), "precious");
        EXPECT_EQ(entries(dir.path).size(), whileWriting);

        std::optional<NamedTemporaryFilesOnly> namedOnly;
        if (named)
            namedOnly.emplace();
        ASSERT_TRUE(writeFileAtomically(path, "next", 4));
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"doc.pdf"});
        EXPECT_EQ(lstatOf(path).st_mode & 07777, 0640u);
    }
}

// Only names of our pattern that are regular files of the acting user, with one name and no writer,
// go; a FIFO named like one never blocks the sweep.
TEST(Files, SweepTakesOnlyAbandonedTemporaryFiles)
{
    Scratch dir;
    struct Entry {
        const char* name;
        enum Kind { Leftover, Held, Others, Link, Fifo, HardLinked } kind;
        bool sweptForTarget; // by a sweep for "doc.pdf"
        bool sweptForFolder; // by a sweep of the whole folder
    };
    const Entry table[] = {
        {".doc.pdf.abc123.tmp", Entry::Leftover, true, true},
        {".doc.pdf.abc124.tmp", Entry::Held, false, false},
        {".doc.pdf.abc125.tmp", Entry::Others, false, false},
        {".doc.pdf.abc126.tmp", Entry::Link, false, false},
        {".doc.pdf.abc127.tmp", Entry::Fifo, false, false},
        {".doc.pdf.abc128.tmp", Entry::HardLinked, false, false},
        {".other.pdf.abc129.tmp", Entry::Leftover, false, true},
        {".doc.pdf.ABC123.tmp", Entry::Leftover, false, false}, // not a name we give
        {"doc.pdf.abc123.tmp", Entry::Leftover, false, false},
        {".doc.pdf.abc12.tmp", Entry::Leftover, false, false},
    };
    const bool root = geteuid() == 0;
    std::vector<int> held;
    for (const Entry& e : table) {
        const std::string path = dir / e.name;
        switch (e.kind) {
        case Entry::Leftover:
        case Entry::Held:
        case Entry::Others:
            makeFile(path, "partial", 0600, geteuid(), getegid());
            break;
        case Entry::Link:
            ASSERT_EQ(symlink("doc.pdf", path.c_str()), 0);
            break;
        case Entry::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Entry::HardLinked:
            makeFile(dir / "elsewhere", "partial", 0600, geteuid(), getegid());
            ASSERT_EQ(link((dir / "elsewhere").c_str(), path.c_str()), 0);
            break;
        }
        if (e.kind == Entry::Others && root) {
            ASSERT_EQ(chown(path.c_str(), nobody().uid, nobody().gid), 0);
        }
        if (e.kind == Entry::Held) {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
            held.push_back(fd);
        }
    }
    // Without root the other user's file cannot be made: it stays the acting user's, a leftover.
    const auto othersIsOurs = [&](const Entry& e) { return e.kind == Entry::Others && !root; };
    const auto present = [&](const Entry& e) { return lstatOf(dir / e.name).st_nlink > 0; };
    const int forTarget = finishesSoon<int>([&] { return sweepInterruptedSaves(dir.path, "doc.pdf"); },
                                            [&] { releaseFifo(dir / ".doc.pdf.abc127.tmp"); });
    int expected = 0;
    for (const Entry& e : table) {
        const bool swept = e.sweptForTarget || othersIsOurs(e);
        EXPECT_EQ(present(e), !swept) << e.name;
        expected += swept ? 1 : 0;
    }
    EXPECT_EQ(forTarget, expected);
    EXPECT_EQ(sweepInterruptedSaves(dir.path), 1);
    for (const Entry& e : table)
        EXPECT_EQ(present(e), !(e.sweptForFolder || othersIsOurs(e))) << e.name;
    for (int fd : held)
        close(fd);
}

// Logs are appended to under the rules a save keeps: no FIFO blocks them, and no other user's link
// in a shared folder leads them into another file.
TEST(Files, AppendingKeepsTheRulesOfASave)
{
    Scratch dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
    const std::string log = dir / "day.log";
    EXPECT_TRUE(appendToFile(log, "one\n"));
    EXPECT_TRUE(appendToFile(log, "two\n"));
    EXPECT_EQ(contentOf(log), "one\ntwo\n");

    ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    const uint32_t fifoError = finishesSoon<uint32_t>(
        [&] { return appendToFile(dir / "fifo.log", "x\n") ? winerr::Success : getLastError(); },
        [&] {
            const int fd = open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        });
    EXPECT_EQ(fifoError, winerr::OpenFailed);

    if (geteuid() != 0)
        return;
    makeFile(dir / "victim", "secret", 0600);
    makeLink(dir / "victim", dir / "planted.log", nobody().uid);
    EXPECT_FALSE(appendToFile(dir / "planted.log", "x\n"));
    EXPECT_EQ(getLastError(), winerr::AccessDenied);
    EXPECT_EQ(contentOf(dir / "victim"), "secret");
}
