/*
 * Tests how getAppDataFolder and getKnownFolderPath resolve folders from XDG_DATA_HOME,
 * XDG_CONFIG_HOME, HOME and RAVENQUILL_ROOT, with TestFolder and ScopedEnv giving each test its
 * own folder and environment. The Ravenquill folder is created level by level below the local data
 * folder; a file in the way is returned as it stands, and a relative XDG_DATA_HOME falls back to
 * HOME's .local/share. With no home at all, a forked child running under a uid that has no
 * password entry gets the folder below the root.
 */
#include "printjob/appdata.h"

#include "base/text.h"
#include "platform/process/testfolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(AppDataFolder, IsCreatedLevelByLevelBelowLocalAppData)
{
    TestFolder folder;
    // Non-ASCII names on the way, and a path far beyond 260 characters.
    const std::string local = folder / ("d\u00E4t\u00E4/" + std::string(200, 'l') + "/" + std::string(200, 'm'));
    ScopedEnv data("XDG_DATA_HOME", local.c_str());
    const std::u16string result = getAppDataFolder();
    EXPECT_EQ(toNarrow(result), local + "/Ravenquill");
    EXPECT_TRUE(fs::is_directory(local + "/Ravenquill"));
    // A second call finds it.
    EXPECT_EQ(getAppDataFolder(), result);
}

TEST(AppDataFolder, AFileInTheWayIsReturnedAndNothingIsCreated)
{
    TestFolder folder;
    ScopedEnv data("XDG_DATA_HOME", folder.path().c_str());
    // A regular file takes the place of the Ravenquill folder.
    writeText(folder / "Ravenquill", "not a folder");
    EXPECT_EQ(toNarrow(getAppDataFolder()), folder / "Ravenquill");
    EXPECT_TRUE(fs::is_regular_file(folder / "Ravenquill"));

    // A file further up stops the creation there.
    const std::string blocked = folder / "file/below";
    // "file" is a regular file, so "file/below" cannot be made; the path is still returned, and
    // the file is left untouched.
    writeText(folder / "file", "x");
    ScopedEnv deeper("XDG_DATA_HOME", blocked.c_str());
    EXPECT_EQ(toNarrow(getAppDataFolder()), blocked + "/Ravenquill");
    EXPECT_TRUE(fs::is_regular_file(folder / "file"));
}

TEST(AppDataFolder, DefaultLocalAppDataIsBelowHome)
{
    TestFolder folder;
    ScopedEnv home("HOME", folder.path().c_str());
    // A relative XDG_DATA_HOME is ignored, so HOME decides the path.
    ScopedEnv data("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(toNarrow(getAppDataFolder()), folder / ".local/share/Ravenquill");
    EXPECT_TRUE(fs::is_directory(folder / ".local/share/Ravenquill"));
}

// Neither known folder exists for a user without a home (no $HOME, no entry in the password
// database): the folder goes below the machine's root, never to a relative "c:\".
TEST(AppDataFolder, WithoutAHomeItIsBelowTheRoot)
{
    constexpr uid_t Homeless = 54321;
    // The test needs root to switch users, and uid 54321 must have no password entry, since such
    // an entry would supply a home.
    if (geteuid() != 0 || getpwuid(Homeless))
        GTEST_SKIP() << "needs root and a uid without a password entry";
    TestFolder folder;
    // Mode 0777 lets the child, no longer root, create "machine" inside the folder.
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    const std::string root = folder / "machine";
    const pid_t child = fork();
    if (child == 0) {
        // setgid must come before setuid. The child exits with 2 when it cannot switch users, 3
        // when a known folder still resolves, and 1 when the path is wrong.
        if (setgid(Homeless) != 0 || setuid(Homeless) != 0)
            _exit(2);
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        setenv("RAVENQUILL_ROOT", root.c_str(), 1);
        if (!getKnownFolderPath(kLocalAppDataId).empty() || !getKnownFolderPath(kRoamingAppDataId).empty())
            _exit(3);
        const bool ok = toNarrow(getAppDataFolder()) == root + "/appdata/Ravenquill";
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat info{};
    ASSERT_EQ(stat((root + "/appdata/Ravenquill").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 also rules out the setuid, setgid and sticky bits, not just other users'
    // access.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(KnownFolder, PathsByIdAndUnknownIds)
{
    TestFolder folder;
    ScopedEnv data("XDG_DATA_HOME", (folder / "local").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (folder / "roaming").c_str());
    EXPECT_EQ(toNarrow(getKnownFolderPath(kLocalAppDataId)), folder / "local");
    // The roaming id, given here as its literal string, maps to XDG_CONFIG_HOME.
    EXPECT_EQ(toNarrow(getKnownFolderPath(u"{3eb685db-65f9-4cf6-a03a-e3ef65729f3d}")), folder / "roaming");
    // An id that names no known folder, and text that is no id at all, both give an empty path.
    EXPECT_EQ(getKnownFolderPath(u"{00000000-0000-0000-0000-000000000000}"), u"");
    EXPECT_EQ(getKnownFolderPath(u"not an id"), u"");
    EXPECT_FALSE(fs::exists(folder / "local")); // asking does not create
}

} // namespace
