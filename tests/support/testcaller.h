// A caller for tests that act for another account: any uid (it need not be in the password
// database), a group of the same number and a home the test made.
#pragma once

#include "base/caller.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

inline std::shared_ptr<CallerIdentity> testCaller(uid_t uid, const std::string& home,
                                                  const std::string& name = "rqcaller")
{
    auto caller = std::make_shared<CallerIdentity>();
    caller->uid = uid;
    caller->gid = gid_t(uid);
    caller->groups = {gid_t(uid)};
    caller->name = name;
    caller->home = home;
    return caller;
}

// A folder under /tmp that every user may enter, for callers' homes and what they run: outside the
// test's root, which stays closed to others. Removed with the object; empty `path` when it could not
// be made.
struct SharedTestFolder {
    std::string path;
    SharedTestFolder()
    {
        std::string t = "/tmp/rqhome.XXXXXX";
        if (mkdtemp(t.data()) && chmod(t.c_str(), 0755) == 0)
            path = t;
    }
    ~SharedTestFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    SharedTestFolder(const SharedTestFolder&) = delete;
    SharedTestFolder& operator=(const SharedTestFolder&) = delete;
};
