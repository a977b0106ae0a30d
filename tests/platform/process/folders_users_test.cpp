/*
 * Checks how the program's root folder, the XDG-style known folders and the user identity calls
 * are derived from environment variables and the password database. ScopedEnv sets or unsets a
 * variable until its scope ends, so the tests stack overrides and later ones hide earlier ones.
 * The Folders fixture points HOME at a fresh folder and unsets the XDG variables so that defaults
 * come from it. The user tests compare against getpwuid for the real uid, and against a domain
 * controller named only through a test variable.
 */
#include "platform/process/knownfolders.h"
#include "base/root.h"
#include "platform/process/users.h"

#include "base/text.h"
#include "testfolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(RootFolder, FromTheEnvironment)
{
    TestFolder folder;
    EXPECT_EQ(ravenquillRoot(), folder.path());
    {
        // Trailing slashes, including the doubled one, are dropped. ensureRavenquillRoot creates
        // the folder.
        ScopedEnv root("RAVENQUILL_ROOT", (folder.path() + "/machine//").c_str());
        EXPECT_EQ(ravenquillRoot(), folder.path() + "/machine");
        EXPECT_TRUE(ensureRavenquillRoot());
        EXPECT_TRUE(std::filesystem::is_directory(folder / "machine"));
    }
    // With the root variable unset, the XDG data folder decides, with the program's folder name
    // appended.
    ScopedEnv noRoot("RAVENQUILL_ROOT", nullptr);
    {
        ScopedEnv data("XDG_DATA_HOME", (folder / "data").c_str());
        EXPECT_EQ(ravenquillRoot(), folder.path() + "/data/ravenquill");
    }
    // A relative XDG_DATA_HOME is ignored, so HOME's .local/share is used instead.
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", folder.path().c_str());
    EXPECT_EQ(ravenquillRoot(), folder.path() + "/.local/share/ravenquill");
    // Not a folder: a file in its place.
    writeText(folder / "file", "x");
    // A file standing at the root path makes ensureRavenquillRoot fail instead of creating the
    // folder.
    ScopedEnv blocked("RAVENQUILL_ROOT", (folder / "file").c_str());
    EXPECT_FALSE(ensureRavenquillRoot());
}

class Folders : public ::testing::Test {
protected:
    TestFolder folder_;
    // Members are built in declaration order, so folder_ exists before home_ reads its path.
    ScopedEnv home_{"HOME", folder_.path().c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", nullptr};
    ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv documents_{"XDG_DOCUMENTS_DIR", nullptr};
};

TEST_F(Folders, DefaultsUnderHome)
{
    const std::string home = folder_.path();
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), toWide(home + "/.local/share"));
    EXPECT_EQ(knownFolderPath(KnownFolder::RoamingAppData), toWide(home + "/.config"));
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), toWide(home + "/Documents"));
    EXPECT_FALSE(std::filesystem::exists(home + "/Documents"));
    // Only the call with true creates the folder; the plain call just returns the path.
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents, true), toWide(home + "/Documents"));
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Documents"));
}

TEST_F(Folders, XdgVariablesOverride)
{
    const std::string base = folder_.path();
    // The trailing slash here is dropped from the result.
    ScopedEnv data("XDG_DATA_HOME", (base + "/d/").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (base + "/c").c_str());
    ScopedEnv documents("XDG_DOCUMENTS_DIR", (base + "/docs").c_str());
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), toWide(base + "/d"));
    EXPECT_EQ(knownFolderPath(KnownFolder::RoamingAppData), toWide(base + "/c"));
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), toWide(base + "/docs"));
    // Relative values are not XDG paths: they are ignored.
    ScopedEnv relative("XDG_DATA_HOME", "d");
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), toWide(base + "/.local/share"));
}

TEST_F(Folders, DocumentsFromUserDirs)
{
    std::filesystem::create_directories(folder_ / ".config");
    // Documents is read from user-dirs.dirs with $HOME expanded to the fixture's HOME. Other
    // entries, such as the desktop line, are ignored.
    writeText(folder_ / ".config/user-dirs.dirs", "# xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), toWide(folder_ / "Dokumente"));
}

TEST(KnownFolderIds, RegistryFormIds)
{
    KnownFolder folder = KnownFolder::Documents;
    // Ids are accepted in lower-case and upper-case hex, and folder is overwritten on each
    // success.
    EXPECT_TRUE(knownFolderFromId(u"{f1b32785-6fba-4fcf-9d55-7b8e7f157091}", folder));
    EXPECT_EQ(folder, KnownFolder::LocalAppData);
    EXPECT_TRUE(knownFolderFromId(u"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}", folder));
    EXPECT_EQ(folder, KnownFolder::RoamingAppData);
    EXPECT_FALSE(knownFolderFromId(u"{00000000-0000-0000-0000-000000000000}", folder));
}

std::string ownName()
{
    const passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_name : "";
}

TEST(Users, NameAndSid)
{
    ASSERT_FALSE(ownName().empty());
    EXPECT_EQ(userName(), toWide(ownName()));
    // The SID string is the fixed prefix followed by the numeric uid.
    EXPECT_EQ(userSidString(), toWide("S-1-22-1-" + std::to_string(getuid())));

    const DWORD needed = static_cast<DWORD>(ownName().size() + 1);
    std::u16string buffer(needed, u'x');
    // A size one short of name plus NUL fails with InsufficientBuffer and sets size to the count
    // needed, NUL included. The retry with that size succeeds.
    DWORD size = needed - 1;
    EXPECT_FALSE(GetUserNameW(buffer.data(), &size));
    EXPECT_EQ(getLastError(), winerr::InsufficientBuffer);
    EXPECT_EQ(size, needed);
    EXPECT_TRUE(GetUserNameW(buffer.data(), &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::u16string(buffer.c_str()), toWide(ownName()));
}

TEST(Users, NoDomainControllerUnlessConfigured)
{
    std::u16string name = u"stale";
    {
        // With the test variable unset there is no controller: the out name is cleared, and a
        // look-up on a named server fails as unavailable.
        ScopedEnv none("RAVENQUILL_TEST_DOMAIN_CONTROLLER", nullptr);
        EXPECT_EQ(getDomainControllerName(name), NERR_DCNotFound);
        EXPECT_TRUE(name.empty());
        std::u16string sid;
        std::u16string domain;
        EXPECT_FALSE(LookupAccountNameW(u"\\\\DC01", toWide(ownName()).c_str(), sid, domain));
        EXPECT_EQ(getLastError(), static_cast<uint32_t>(RPC_S_SERVER_UNAVAILABLE));
    }
    ScopedEnv controller("RAVENQUILL_TEST_DOMAIN_CONTROLLER", "DC01");
    // The configured name comes back with a leading double backslash.
    EXPECT_EQ(getDomainControllerName(name), NERR_Success);
    EXPECT_EQ(name, u"\\\\DC01");
    // The SID is found through the controller, as the per-user hive look-up does it.
    std::u16string sid;
    std::u16string domain;
    EXPECT_TRUE(LookupAccountNameW(name.c_str(), toWide(ownName()).c_str(), sid, domain));
    EXPECT_EQ(sid, userSidString());
    // A null system name with a domain-qualified account resolves to the same SID.
    EXPECT_TRUE(LookupAccountNameW(nullptr, toWide("HOST\\" + ownName()).c_str(), sid, domain));
    EXPECT_EQ(sid, userSidString());
    // An unknown account through the controller gives ERROR_NONE_MAPPED.
    EXPECT_FALSE(LookupAccountNameW(name.c_str(), u"rq-no-such-user", sid, domain));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_NONE_MAPPED));
}

} // namespace
