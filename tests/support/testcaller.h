// A caller for tests that act for another account: any uid (it need not be in the password
// database), a group of the same number and a home the test made.
#pragma once

#include "base/caller.h"

#include <memory>
#include <string>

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
