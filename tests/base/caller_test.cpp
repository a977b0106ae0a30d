// A thread acting for another account: the kernel checks its file access against that account, what
// it creates belongs to that account, its per-user state is under that account's home, and no
// other thread is touched.
#include "base/caller.h"
#include "base/root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

class ActingForAnotherAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "switching to another account needs root";
        nobody_ = lookUpCaller(kNobody);
        if (!nobody_)
            GTEST_SKIP() << "no account for uid 65534";
        std::string tmpl = (std::filesystem::temp_directory_path() / "rqcaller.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 01777); // shared, like /tmp
        secret_ = dir_ + "/secret";
        std::ofstream(secret_) << "root only";
        chmod(secret_.c_str(), 0600);
        setenv("RAVENQUILL_ROOT", (dir_ + "/root").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("RAVENQUILL_ROOT");
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    static int openErrno(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    }

    std::shared_ptr<const CallerIdentity> nobody_;
    std::string dir_;
    std::string secret_;
};

TEST_F(ActingForAnotherAccount, FilesAndStateAreTheCallersOnlyWithinTheScope)
{
    EXPECT_EQ(nobody_->uid, kNobody);
    EXPECT_FALSE(nobody_->name.empty());
    EXPECT_FALSE(nobody_->groups.empty());
    {
        ActAsCaller scope(nobody_);
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(fileUid(), kNobody);
        EXPECT_EQ(fileGid(), nobody_->gid);
        EXPECT_TRUE(actingForOtherAccount());
        EXPECT_EQ(accountUid(), kNobody);
        EXPECT_EQ(openErrno(secret_), EACCES);
        // The caller's own root, from its home in the password database, whatever our environment says.
        EXPECT_EQ(ravenquillRoot(), nobody_->home + "/.local/share/ravenquill");

        const std::string made = dir_ + "/made-by-caller";
        std::ofstream(made) << "x";
        struct stat info {};
        ASSERT_EQ(stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kNobody);
        EXPECT_EQ(info.st_gid, nobody_->gid);

        {
            // One step with the process's own rights and state, then the caller's again.
            ActAsProcess self;
            EXPECT_EQ(fileUid(), 0u);
            EXPECT_EQ(openErrno(secret_), 0);
            EXPECT_EQ(ravenquillRoot(), dir_ + "/root");
        }
        EXPECT_EQ(fileUid(), kNobody);
        EXPECT_EQ(openErrno(secret_), EACCES);
    }
    EXPECT_EQ(fileUid(), 0u);
    EXPECT_FALSE(actingForOtherAccount());
    EXPECT_EQ(openErrno(secret_), 0);
    EXPECT_EQ(ravenquillRoot(), dir_ + "/root");
}

TEST_F(ActingForAnotherAccount, OtherThreadsKeepTheProcessRights)
{
    ActAsCaller scope(nobody_);
    ASSERT_TRUE(scope.ok());
    // Identity, groups included, are the thread's own: a thread that is not in a scope is unaffected.
    auto other = std::async(std::launch::async, [this] {
        resetThreadToProcessIdentity(); // a new thread starts with its creator's identity
        return std::make_pair(fileUid(), openErrno(secret_));
    });
    const auto [uid, error] = other.get();
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(openErrno(secret_), EACCES);
}

TEST(CallerLookUp, AnUnknownUidHasNoCaller)
{
    EXPECT_EQ(lookUpCaller(uid_t(4000000000u)), nullptr);
}

} // namespace
