/*
 * Runs the Win32-style file calls against a POSIX file system and checks their results, the
 * last-error code each failure sets, and what stays on disk. Each test works in a fresh TestFolder
 * held by the Files fixture, creates its inputs with file(), and converts narrow paths to UTF-16
 * with w() only at the call. Mode and owner are read back with stat and lstat. Cases that need
 * root or a second file system under /dev/shm skip or return early when that is missing.
 */
#include "platform/process/fileops.h"
#include "platform/process/inifile.h"

#include "base/text.h"
#include "testfolder.h"

#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lets the tests keep std::string paths and convert them only where the wide API takes them.
std::u16string w(const std::string& path) { return toWide(path); }

// Keeps only the permission and special bits (mask 07777). The stat result is not checked, so a
// missing path reads as 0 from the zeroed struct.
mode_t modeOf(const std::string& path)
{
    struct stat info{};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// lstat reports on a symbolic link itself rather than on its target. If the call fails, the zeroed
// struct comes back.
struct stat lstatOf(const std::string& path)
{
    struct stat info{};
    lstat(path.c_str(), &info);
    return info;
}

// Falls back to a fixed uid when the password database has no such entry.
uid_t nobodyUid()
{
    const passwd* p = getpwnam("nobody");
    return p ? p->pw_uid : 65534;
}

class Files : public ::testing::Test {
protected:
    // Writes the text under the fixture's folder and returns the full path, so each test sets up
    // an input in one line.
    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = folder_ / name;
        writeText(path, text);
        return path;
    }

    TestFolder folder_;
};

TEST_F(Files, MoveFileRefusesAnExistingTarget)
{
    const std::string from = file("from", "new");
    const std::string to = file("to", "old");
    std::filesystem::create_directory(folder_ / "folder");
    // The refusal is the same for a file target and a folder target: both give AlreadyExists.
    for (const std::string& target : {to, folder_ / "folder"}) {
        // Clearing the last error first means the check sees the code set by this call, not one
        // left over from an earlier call.
        setLastError(0);
        EXPECT_FALSE(MoveFileW(w(from).c_str(), w(target).c_str())) << target;
        EXPECT_EQ(getLastError(), winerr::AlreadyExists) << target;
    }
    EXPECT_EQ(readText(from), "new");
    EXPECT_EQ(readText(to), "old");

    // With the replace flag the same move succeeds, and the source name disappears.
    EXPECT_TRUE(MoveFileExW(w(from).c_str(), w(to).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(readText(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
}

TEST_F(Files, MoveFileRenamesFilesAndFolders)
{
    const std::string from = file("a", "x");
    EXPECT_TRUE(MoveFileW(w(from).c_str(), w(folder_ / "b").c_str()));
    EXPECT_EQ(readText(folder_ / "b"), "x");
    std::filesystem::create_directories(folder_ / "dir/sub");
    EXPECT_TRUE(MoveFileW(w(folder_ / "dir").c_str(), w(folder_ / "dir2").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(folder_ / "dir2/sub"));
    // A folder never replaces, nor is replaced, even when asked.
    std::filesystem::create_directory(folder_ / "dir3");
    EXPECT_FALSE(MoveFileExW(w(folder_ / "dir2").c_str(), w(folder_ / "dir3").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(getLastError(), winerr::AccessDenied);
}

TEST_F(Files, FailuresSetTheWindowsCode)
{
    const std::u16string present = w(file("present", "x"));
    const std::u16string missing = w(folder_ / "nope");
    const std::u16string inMissingFolder = w(folder_ / "no/t");
    const std::u16string target = w(folder_ / "t");
    const std::u16string folder = w(folder_.path());
    // Each case pairs a label, a call wrapped in a lambda that captures the paths by reference,
    // and the code it must leave.
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        uint32_t error;
    };
    // A missing parent gives PathNotFound while a missing last part gives FileNotFound; a folder
    // where a file is expected gives AccessDenied.
    const Case cases[] = {
        {"move a missing file", [&] { return MoveFileW(missing.c_str(), target.c_str()); }, winerr::FileNotFound},
        {"move into a missing folder", [&] { return MoveFileW(present.c_str(), inMissingFolder.c_str()); }, winerr::PathNotFound},
        {"move without a name", [&] { return MoveFileW(u"", target.c_str()); }, winerr::InvalidParameter},
        {"copy a missing file", [&] { return CopyFileW(missing.c_str(), target.c_str(), FALSE); }, winerr::FileNotFound},
        {"copy into a missing folder", [&] { return CopyFileW(present.c_str(), inMissingFolder.c_str(), FALSE); }, winerr::PathNotFound},
        {"copy a folder", [&] { return CopyFileW(folder.c_str(), target.c_str(), FALSE); }, winerr::AccessDenied},
        {"copy onto a folder", [&] { return CopyFileW(present.c_str(), folder.c_str(), FALSE); }, winerr::AccessDenied},
        {"delete a missing file", [&] { return DeleteFileW(missing.c_str()); }, winerr::FileNotFound},
        {"delete in a missing folder", [&] { return DeleteFileW(inMissingFolder.c_str()); }, winerr::PathNotFound},
        {"delete a folder", [&] { return DeleteFileW(folder.c_str()); }, winerr::AccessDenied},
        {"create an existing folder", [&] { return CreateDirectoryW(folder.c_str(), nullptr); }, winerr::AlreadyExists},
        {"create over a file", [&] { return CreateDirectoryW(present.c_str(), nullptr); }, winerr::AlreadyExists},
        {"create in a missing folder", [&] { return CreateDirectoryW(inMissingFolder.c_str(), nullptr); }, winerr::PathNotFound},
    };
    for (const Case& c : cases) {
        setLastError(0);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(getLastError(), c.error) << c.name;
    }
    // After all the failures, the present file is unchanged and no target was created.
    EXPECT_EQ(readText(folder_ / "present"), "x");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "t"));
}

TEST_F(Files, CopyFileKeepsOrReplacesTheTarget)
{
    const std::string from = file("from", "fresh content");
    chmod(from.c_str(), 0750);
    const std::string to = file("to", "old");
    setLastError(0);
    // With bFailIfExists TRUE an existing target is refused with FileExists, a different code from
    // the AlreadyExists that MoveFileW gives.
    EXPECT_FALSE(CopyFileW(w(from).c_str(), w(to).c_str(), TRUE));
    EXPECT_EQ(getLastError(), winerr::FileExists);
    EXPECT_EQ(readText(to), "old");

    EXPECT_TRUE(CopyFileW(w(from).c_str(), w(to).c_str(), FALSE));
    EXPECT_EQ(readText(to), "fresh content");
    EXPECT_TRUE(CopyFileW(w(from).c_str(), w(folder_ / "new").c_str(), TRUE));
    EXPECT_EQ(readText(folder_ / "new"), "fresh content");
    // A newly created target takes the source's 0750 mode.
    EXPECT_EQ(modeOf(folder_ / "new"), 0750u);
    // The source is left untouched. With to and new it makes up the three entries counted next.
    EXPECT_EQ(readText(from), "fresh content");
    // Nothing of the copy's temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 3);
}

// A file that takes the place of another keeps that file's permissions (and owner, where the caller
// may keep it), whichever call put it there.
TEST_F(Files, AReplacedFileKeepsItsModeAndOwner)
{
    // As root, the target is first handed to another user, so the owner check proves the owner was
    // kept and not merely matched to the caller.
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<BOOL(const std::u16string&, const std::u16string&)> call;
    };
    const Case cases[] = {
        {"MoveFileExW replacing",
         [](const std::u16string& from, const std::u16string& to) {
             return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
         }},
        {"CopyFileW replacing",
         [](const std::u16string& from, const std::u16string& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = file("from", "new content");
        // Source 0644 and target 0600 differ, so reading 0600 afterwards shows that the replaced
        // file's mode won.
        chmod(from.c_str(), 0644);
        const std::string to = file("to", "old");
        chmod(to.c_str(), 0600);
        if (root) {
            ASSERT_EQ(chown(to.c_str(), nobodyUid(), gid_t(-1)), 0);
        }
        // The owner is read before the call and compared after it.
        const uid_t owner = lstatOf(to).st_uid;
        EXPECT_TRUE(c.call(w(from), w(to))) << getLastError();
        EXPECT_EQ(readText(to), "new content");
        EXPECT_EQ(modeOf(to), 0600u);
        EXPECT_EQ(lstatOf(to).st_uid, owner);
        // Both files are removed so that the next case starts from the same names.
        std::filesystem::remove(from);
        std::filesystem::remove(to);
    }
    // A move that fails leaves the source as it was, permissions included; across file systems the
    // copy that replaces keeps the replaced file's permissions too.
    TestFolder other("/dev/shm");
    struct stat here{};
    struct stat there{};
    // This returns rather than skips because the first half has already run. The second half needs
    // folder_ and /dev/shm on different devices.
    if (other.path().empty() || stat(folder_.path().c_str(), &here) != 0 || stat(other.path().c_str(), &there) != 0
        || here.st_dev == there.st_dev)
        return;
    const std::string from = file("from", "x");
    chmod(from.c_str(), 0644);
    const std::string to = other / "to";
    writeText(to, "old");
    chmod(to.c_str(), 0600);
    // Without MOVEFILE_COPY_ALLOWED a cross-device move fails with ERROR_NOT_SAME_DEVICE, and the
    // source keeps its 0644.
    EXPECT_FALSE(MoveFileExW(w(from).c_str(), w(to).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_NOT_SAME_DEVICE));
    EXPECT_EQ(modeOf(from), 0644u);
    // With the copy flag the move succeeds, and the result takes the replaced file's 0600 rather
    // than the source's 0644.
    EXPECT_TRUE(MoveFileExW(w(from).c_str(), w(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(readText(to), "x");
    EXPECT_EQ(modeOf(to), 0600u);
}

// CopyFileW writes through a symbolic link only where a save may follow it: another user's link in
// a shared folder is refused and the file it names stays as it was; a rename replaces the link itself.
TEST_F(Files, CopyFollowsOnlyLinksItsOwnerMayFollow)
{
    // Only root can lchown a link to another user, which the cases with a foreign link need.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's link";
    // 01777 makes the folder world-writable with the sticky bit set: the shared-folder setting in
    // which the link's owner decides whether it is followed.
    ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0);
    std::filesystem::create_directory(folder_ / "private");
    const std::string victim = file("private/victim", "secret");
    chmod(victim.c_str(), 0600);
    struct Case {
        const char* what;
        uid_t linkOwner;
        std::function<BOOL(const std::u16string&, const std::u16string&)> call;
        bool succeeds;
        const char* victimAfter;
        bool stillALink;
    };
    // A nobody-owned link refuses a copy with AccessDenied, and a replacing move renames over that
    // link. A link owned by root (the caller) is written through to the file it names.
    const Case cases[] = {
        {"copy through another user's link", nobodyUid(),
         [](const std::u16string& f, const std::u16string& t) { return CopyFileW(f.c_str(), t.c_str(), FALSE); }, false,
         "secret", true},
        {"move over another user's link replaces the link", nobodyUid(),
         [](const std::u16string& f, const std::u16string& t) {
             return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING);
         },
         true, "secret", false},
        {"copy through one's own link", 0,
         [](const std::u16string& f, const std::u16string& t) { return CopyFileW(f.c_str(), t.c_str(), FALSE); }, true,
         "planted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = folder_ / "out.pdf";
        // Clears whatever the last case left under the link name, which is a link or, after the
        // move, a regular file.
        std::filesystem::remove(link);
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself, not of the file it points to.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, gid_t(-1)), 0);
        const std::string source = file("source", "planted");
        setLastError(0);
        EXPECT_EQ(c.call(w(source), w(link)), c.succeeds ? TRUE : FALSE);
        if (!c.succeeds) {
            EXPECT_EQ(getLastError(), winerr::AccessDenied);
        }
        EXPECT_EQ(readText(victim), c.victimAfter);
        // The linked file keeps 0600 in every case, even when its content is written through the
        // link.
        EXPECT_EQ(modeOf(victim), 0600u);
        EXPECT_EQ(S_ISLNK(lstatOf(link).st_mode), c.stillALink);
        // The content is restored so that each case starts from the same linked file.
        writeText(victim, "secret");
    }
}

TEST_F(Files, MoveAcrossFileSystemsCopiesAndDeletes)
{
    TestFolder other("/dev/shm");
    struct stat here{};
    struct stat there{};
    if (other.path().empty() || stat(folder_.path().c_str(), &here) != 0 || stat(other.path().c_str(), &there) != 0
        || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system beside /tmp";

    const std::string from = file("from", std::string(200000, 'q'));
    chmod(from.c_str(), 0600);
    const std::string to = other / "to";
    // Flags of 0 allow no copy, so the cross-device move fails.
    EXPECT_FALSE(MoveFileExW(w(from).c_str(), w(to).c_str(), 0));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_NOT_SAME_DEVICE));

    writeText(to, "old");
    // MoveFileW still refuses an existing target across file systems and leaves both files as they
    // were.
    EXPECT_FALSE(MoveFileW(w(from).c_str(), w(to).c_str()));
    EXPECT_EQ(getLastError(), winerr::AlreadyExists);
    EXPECT_EQ(readText(to), "old");
    EXPECT_TRUE(std::filesystem::exists(from));

    std::filesystem::remove(to);
    // With no target in place, plain MoveFileW crosses devices by copy and delete, which
    // MoveFileExW with flags 0 did not do. The mode carries over.
    EXPECT_TRUE(MoveFileW(w(from).c_str(), w(to).c_str()));
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(readText(to), std::string(200000, 'q'));
    EXPECT_EQ(modeOf(to), 0600u);

    // Replacing across file systems, and a folder that cannot cross.
    const std::string again = file("again", "second");
    EXPECT_TRUE(MoveFileExW(w(again).c_str(), w(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(readText(to), "second");
    std::filesystem::create_directory(folder_ / "dir");
    // A folder cannot be carried across, so even MoveFileW fails with ERROR_NOT_SAME_DEVICE.
    EXPECT_FALSE(MoveFileW(w(folder_ / "dir").c_str(), w(other / "dir").c_str()));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_NOT_SAME_DEVICE));
}

// A move across file systems is a copy and a delete; a source that cannot be deleted (a file of
// /proc: not even root may remove it) makes the move fail, never a copy reported as a move.
TEST_F(Files, MoveAcrossFileSystemsFailsWhenTheSourceStays)
{
    const std::string source = "/proc/version";
    struct stat proc{};
    struct stat here{};
    ASSERT_EQ(stat(source.c_str(), &proc), 0);
    ASSERT_EQ(stat(folder_.path().c_str(), &here), 0);
    // The test relies on /proc sitting on another device than the folder, and asserts this rather
    // than skipping.
    ASSERT_NE(proc.st_dev, here.st_dev);
    const std::string content = readText(source);
    ASSERT_FALSE(content.empty());

    const std::string to = folder_ / "moved";
    setLastError(0);
    // The source cannot be deleted after the copy, so the call reports AccessDenied and the copied
    // target is gone again.
    EXPECT_FALSE(MoveFileW(w(source).c_str(), w(to).c_str()));
    EXPECT_EQ(getLastError(), winerr::AccessDenied);
    EXPECT_FALSE(std::filesystem::exists(to)) << "the copy goes again: nothing moved";
    EXPECT_EQ(readText(source), content);

    // Replacing: the old file cannot come back, so the copy stays in its place.
    writeText(to, "old");
    setLastError(0);
    EXPECT_FALSE(MoveFileExW(w(source).c_str(), w(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(getLastError(), winerr::AccessDenied);
    // When replacing, the target holds the copied content afterwards even though the call reports
    // failure.
    EXPECT_EQ(readText(to), content);
}

TEST_F(Files, AttributesAndFolders)
{
    const std::string plain = file("plain", "x");
    const std::string readOnly = file("readonly", "x");
    // With no write bits, the file reads as read-only.
    chmod(readOnly.c_str(), 0444);
    // A leading dot in the name reads as hidden.
    const std::string hidden = file(".hidden", "x");
    EXPECT_TRUE(CreateDirectoryW(w(folder_ / "made").c_str(), nullptr));
    struct Case {
        std::string path;
        DWORD attributes;
    };
    const Case cases[] = {
        {plain, FILE_ATTRIBUTE_NORMAL},
        {readOnly, FILE_ATTRIBUTE_READONLY},
        {hidden, FILE_ATTRIBUTE_HIDDEN},
        {folder_ / "made", FILE_ATTRIBUTE_DIRECTORY},
        {folder_ / "missing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileAttributesW(w(c.path).c_str()), c.attributes) << c.path;
    // The last case, the missing path, leaves FileNotFound behind.
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    EXPECT_TRUE(DeleteFileW(w(plain).c_str()));
    EXPECT_FALSE(std::filesystem::exists(plain));
}

TEST_F(Files, PathsLongerThan260CharactersWork)
{
    // Each level stays under the 255-byte name limit; the whole path is far beyond MAX_PATH.
    std::string deep = folder_.path();
    // Eight levels of 120 characters plus a slash each add 968 characters, so deep passes 900
    // whatever the folder's own length.
    const std::string level(120, 'd');
    for (int i = 0; i < 8; ++i) {
        deep += "/" + level;
        ASSERT_TRUE(CreateDirectoryW(w(deep).c_str(), nullptr)) << deep.size();
    }
    ASSERT_GT(deep.size(), 900u);
    // The file name is 204 characters, still within the per-name limit.
    const std::string name = deep + "/" + std::string(200, 'f') + ".ini";
    writeText(name, "[Section]\nkey=value\n");
    EXPECT_EQ(GetFileAttributesW(w(name).c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(CopyFileW(w(name).c_str(), w(deep + "/copy.ini").c_str(), TRUE));
    EXPECT_TRUE(MoveFileW(w(deep + "/copy.ini").c_str(), w(deep + "/moved.ini").c_str()));
    WCHAR buffer[64];
    // The section name matches regardless of case. "key=value" is 9 characters plus its NUL, so 10
    // is returned.
    EXPECT_EQ(GetPrivateProfileSectionW(u"section", buffer, 64, w(deep + "/moved.ini").c_str()), 10u);
    EXPECT_EQ(std::u16string(buffer), u"key=value");
    EXPECT_TRUE(DeleteFileW(w(name).c_str()));
    EXPECT_TRUE(DeleteFileW(w(deep + "/moved.ini").c_str()));
}

} // namespace
