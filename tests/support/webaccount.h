// The account a web service run as root converts as, made for one test: a system account with a
// name of its own (useradd --system), its group, and a home in a folder every user may enter.
// RAVENQUILL_WEB_ACCOUNT names it while the object lives; the account, its group and its home go
// with the object, whatever the test's outcome. Not root, nothing is made: the service then
// converts with the test's own rights.
#pragma once

#include "platform/process/testfolder.h"
#include "support/peer.h"
#include "support/testcaller.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class TestWebAccount {
public:
    TestWebAccount()
    {
        if (geteuid() != 0 || shared_.path.empty())
            return;
        static int counter = 0;
        do
            name_ = "rqweb" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        while (getpwnam(name_.c_str()));
        home_ = shared_.path + "/home";
        const std::string useradd = tool("useradd") + " --system --user-group --no-create-home --home-dir '" + home_ +
                                    "' --shell /usr/sbin/nologin " + name_ + " 2>&1";
        // Other tests change the account files at the same time; useradd gives up on a lock they hold.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const PeerResult made = runPeer(useradd);
            said_ = made.output;
            if (made.exitCode != 1 && made.exitCode != 10)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const passwd* entry = getpwnam(name_.c_str());
        if (!entry)
            return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        std::filesystem::create_directory(home_);
        own(home_);
        chmod(home_.c_str(), 0700);
        env_.emplace("RAVENQUILL_WEB_ACCOUNT", name_.c_str());
    }
    ~TestWebAccount()
    {
        if (name_.empty())
            return;
        for (int attempt = 0; attempt < 50 && getpwnam(name_.c_str()); ++attempt) {
            runPeer(tool("userdel") + " -f " + name_ + " 2>&1");
            if (getpwnam(name_.c_str()))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int attempt = 0; attempt < 50 && getgrnam(name_.c_str()); ++attempt) {
            runPeer(tool("groupdel") + " " + name_ + " 2>&1");
            if (getgrnam(name_.c_str()))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    TestWebAccount(const TestWebAccount&) = delete;
    TestWebAccount& operator=(const TestWebAccount&) = delete;

    // Whether the account exists (as root only): conversions of a root-run service act as it.
    bool active() const { return env_.has_value(); }
    // What useradd said when it failed.
    const std::string& said() const { return said_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& home() const { return home_; }
    // The account's root folder, which holds its default web-service folder.
    std::string root() const { return home_ + "/.local/share/ravenquill"; }
    // A folder every user may enter, beside the home: for the folders a test lists.
    const std::string& shared() const { return shared_.path; }
    // Gives `path` and everything below it to the account.
    void own(const std::string& path) const
    {
        lchown(path.c_str(), uid_, gid_);
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                lchown(entry.path().c_str(), uid_, gid_);
    }

private:
    static std::string tool(const std::string& name)
    {
        return std::filesystem::exists("/usr/sbin/" + name) ? "/usr/sbin/" + name : name;
    }

    SharedTestFolder shared_;
    std::string name_;
    std::string home_;
    std::string said_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<ScopedEnv> env_;
};
