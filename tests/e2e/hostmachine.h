// A machine for Ravenhost's process tests: its own root and diagnostics file, a private
// dbus-daemon that stands for both the session and the system bus and activates from the test's
// own folder, the service files kept inside the test's folder, and a service group and web-service
// account of its own. Every process it starts ends with it, and the group and account it made go
// with it.
#pragma once

#include "platform/process/testfolder.h"

#include <memory>
#include <string>
#include <vector>

struct ProcessRun {
    int pid = 0;
    int exitStatus = -1;
    std::string output; // standard output
};

class HostMachine {
public:
    HostMachine();
    ~HostMachine();

    const TestFolder& folder() const { return folder_; }
    const std::string& busAddress() const { return busAddress_; }
    // The group /Service admits to the service (RAVENQUILL_SERVICE_GROUP). As root, a fresh name
    // that /Service creates and the machine removes at its end; otherwise our own group, which
    // exists already, since only root may create one.
    const std::string& serviceGroup() const { return serviceGroup_; }
    // The account /Service makes for web-service conversions (RAVENQUILL_WEB_ACCOUNT). As root, a
    // fresh name that the machine removes at its end, with its group and home; otherwise our own
    // account, which exists already.
    const std::string& webAccount() const { return webAccount_; }

    // Runs a program to its end with this machine's environment. With stopAfterMs, a program still
    // running then (a server that serves until it is stopped) gets SIGTERM.
    ProcessRun run(const std::vector<std::string>& argv, int stopAfterMs = -1) const;
    ProcessRun ravenhost(const std::vector<std::string>& arguments, int stopAfterMs = -1) const;
    ProcessRun rqservice(const std::vector<std::string>& arguments) const;
    // busctl against the private bus; the argument text is passed through the shell as it is.
    ProcessRun busctl(const std::string& arguments) const;

    // The texts of `pid`'s lines of `kind` ("debug", "box", "console") in the diagnostics file.
    std::vector<std::string> diag(int pid, const std::string& kind = "debug") const;
    // Every process that wrote to the diagnostics file.
    std::vector<int> diagPids() const;
    // "rqreg export HKLM": the whole machine hive as text.
    std::string exportMachine() const;
    // Waits until a process that is not our child ends (bounded by the test's own time-out).
    static void waitForEnd(int pid);

private:
    TestFolder folder_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::string busAddress_;
    int busPid_ = 0;
    std::string serviceGroup_;
    std::string webAccount_;
};

// A private bus of the system type, in a folder of its own that every user can reach: the standard
// policy of a system bus (every user may connect, nobody may own a name or call a method unless a
// policy file of `policyFolder` opens it, the bus itself answers everyone). It ends with this object.
class SystemBus {
public:
    SystemBus(const HostMachine& machine, const std::string& policyFolder);
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool running() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string folder_;
    std::string address_;
    int pid_ = 0;
};

bool contains(const std::vector<std::string>& lines, const std::string& text);
// Whether the machine knows a group of that name.
bool groupExists(const std::string& name);
// Whether the machine knows an account of that name.
bool accountExists(const std::string& name);
