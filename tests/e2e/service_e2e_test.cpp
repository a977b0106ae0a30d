// The service as another local user would try it: a process that is not the service sends to the
// manager's notify socket, and a user outside the service's group calls the service on a system
// bus that applies the policy /Service wrote.
#include "hostmachine.h"

#include "support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends one datagram to an abstract notify socket ("@name"), as any local process can.
const char* const sendNotification = "import socket, sys\n"
                                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                     "s.sendto(sys.argv[2].encode(), '\\0' + sys.argv[1][1:])\n";

// A service that sends READY=1 from its main process once the file "go" appears in its folder,
// and ends on SIGTERM without a word. It ends by itself after a minute, whatever happens.
const char* const standInService = "import os, signal, socket, sys, time\n"
                                   "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
                                   "signal.alarm(60)\n"
                                   "while not os.path.exists(os.path.join(sys.argv[1], 'go')):\n"
                                   "    time.sleep(0.02)\n"
                                   "name = os.environ['NOTIFY_SOCKET']\n"
                                   "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                   "s.sendto(b'READY=1', '\\0' + name[1:])\n"
                                   "while True:\n"
                                   "    signal.pause()\n";

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::map<std::string, std::string> stateFile(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

// The service's manager hears only the service's main process (NotifyAccess=main): READY=1 from
// another process does not end the start early, and STOPPING=1 from one is not taken for the
// service's own.
TEST(ServiceManager, HearsOnlyTheServicesMainProcess)
{
    if (!havePeer("python3"))
        GTEST_SKIP() << "python3 missing";
    HostMachine machine;
    const std::string script = machine.folder() / "standin.py";
    writeText(script, standInService);
    const std::string command = "\"/usr/bin/python3\" \"" + script + "\" \"" + machine.folder().path() + "\"";
    ASSERT_EQ(machine.rqservice({"create", "Standin", command}).exitStatus, 0);

    ProcessRun start;
    std::atomic<bool> started{false};
    std::thread starter([&] {
        start = machine.rqservice({"start", "Standin", "--timeout-ms", "30000"});
        started = true;
    });
    // A failed check below leaves neither the start waiting nor the stand-in running.
    struct Cleanup {
        const HostMachine& machine;
        std::thread& starter;
        ~Cleanup()
        {
            writeText(machine.folder() / "go", "");
            if (starter.joinable())
                starter.join();
            machine.rqservice({"stop", "Standin"});
        }
    } cleanup{machine, starter};

    const std::string state = machine.folder() / "services/standin.state";
    ASSERT_TRUE(eventually([&] { return std::atol(stateFile(state)["pid"].c_str()) > 0; })) << readText(state);
    const std::string socketName = stateFile(state)["socket"];
    ASSERT_EQ(socketName.rfind("@", 0), 0u) << readText(state);
    const std::string log = machine.folder() / "services/standin.log";
    const auto forge = [&](const std::string& text) {
        const ProcessRun sender = machine.run({"/usr/bin/python3", "-c", sendNotification, socketName, text});
        ASSERT_EQ(sender.exitStatus, 0);
        // The manager has read it once it says that it ignored it.
        const std::string said = "ignored a notification from pid " + std::to_string(sender.pid) + ",";
        ASSERT_TRUE(eventually([&] { return readText(log).find(said) != std::string::npos; })) << readText(log);
    };

    forge("READY=1");
    EXPECT_FALSE(started);
    ProcessRun query = machine.rqservice({"query", "Standin"});
    EXPECT_NE(query.output.find("STATE              : START_PENDING"), std::string::npos) << query.output;
    EXPECT_NE(query.output.find("READY=1 RECEIVED   : no"), std::string::npos) << query.output;

    // The service's own READY=1 ends the start.
    writeText(machine.folder() / "go", "");
    starter.join();
    ASSERT_EQ(start.exitStatus, 0) << start.output;
    EXPECT_NE(start.output.find("READY=1 RECEIVED   : yes"), std::string::npos) << start.output;

    forge("STOPPING=1");
    query = machine.rqservice({"query", "Standin"});
    EXPECT_NE(query.output.find("STATE              : RUNNING"), std::string::npos) << query.output;
    EXPECT_NE(query.output.find("STOPPING=1 RECEIVED: no"), std::string::npos) << query.output;

    // The service itself never says STOPPING=1: the stop sees it end, and says it was not told.
    const ProcessRun stop = machine.rqservice({"stop", "Standin"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.output;
    EXPECT_NE(stop.output.find("STATE              : STOPPED"), std::string::npos) << stop.output;
    EXPECT_NE(stop.output.find("STOPPING=1 RECEIVED: no"), std::string::npos) << stop.output;
    EXPECT_NE(stop.output.find("EXIT_CODE          : 0"), std::string::npos) << stop.output;
}

// Asks the activator on the bus at argv[1] for an object: prints its path, or the error's name and
// message.
const char* const activatorClient =
    "import dbus, sys\n"
    "bus = dbus.bus.BusConnection(sys.argv[1])\n"
    "activator = bus.get_object('org.ravenquill.Ravenhost', '/org/ravenquill/Ravenhost')\n"
    "try:\n"
    "    print(activator.CreateObject('Ravenhost.Test', dbus_interface='org.ravenquill.Ravenhost.Activator'))\n"
    "except dbus.exceptions.DBusException as e:\n"
    "    print(e.get_dbus_name() + ': ' + e.get_dbus_message())\n";

// /Service creates the group it names in the policy and the web-service account, and on a system
// bus that applies the policy root and the group's members reach the service while any other user
// is turned away by the bus.
TEST(RavenhostService, SystemBusAdmitsRootAndTheGroupOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating a group and switching users need root";
    if (!havePeer("dbus-daemon") || !havePeer("setpriv") || !havePeer("python3"))
        GTEST_SKIP() << "dbus-daemon, setpriv or python3 missing";
    HostMachine machine;
    const std::string group = machine.serviceGroup();
    ASSERT_FALSE(groupExists(group)) << group;

    const std::string account = machine.webAccount();
    ASSERT_FALSE(accountExists(account)) << account;

    const ProcessRun install = machine.ravenhost({"/Service"});
    ASSERT_EQ(install.exitStatus, 0) << install.output << readText(machine.folder() / "diag.log");
    ASSERT_TRUE(groupExists(group)) << group;
    const std::string policy = machine.folder() / "system.d/org.ravenquill.Ravenhost.conf";
    EXPECT_NE(readText(policy).find("<policy group=\"" + group + "\">"), std::string::npos) << readText(policy);
    // So is the account web-service conversions run as: a system account with a group of its own,
    // no login shell, and a home nobody else may enter; the unit names it to the service.
    const passwd* web = getpwnam(account.c_str());
    ASSERT_NE(web, nullptr) << account;
    EXPECT_LT(web->pw_uid, 1000u);
    EXPECT_STREQ(web->pw_shell, "/usr/sbin/nologin");
    EXPECT_EQ(web->pw_dir, "/var/lib/" + account);
    const struct group* webGroup = getgrnam(account.c_str());
    ASSERT_NE(webGroup, nullptr);
    EXPECT_EQ(web->pw_gid, webGroup->gr_gid);
    struct stat home {};
    ASSERT_EQ(lstat(web->pw_dir, &home), 0);
    EXPECT_TRUE(S_ISDIR(home.st_mode));
    EXPECT_EQ(home.st_uid, web->pw_uid);
    EXPECT_EQ(home.st_mode & 07777, 0700u);
    EXPECT_NE(readText(machine.folder() / "systemd/ravenhost.service")
                  .find("Environment=\"RAVENQUILL_WEB_ACCOUNT=" + account + "\"\n"),
              std::string::npos);

    SystemBus bus(machine, machine.folder() / "system.d");
    ASSERT_TRUE(bus.running());
    {
        ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
        const ProcessRun start = machine.rqservice({"start", "Ravenhost"});
        ASSERT_EQ(start.exitStatus, 0) << start.output << readText(machine.folder() / "diag.log");
    }

    const struct {
        const char* who;
        std::vector<std::string> as; // what runs the client as that user
        bool admitted;
    } callers[] = {
        {"root", {}, true},
        {"a member of the group", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=" + group}, true},
        {"a user outside the group", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, false},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.who);
        std::vector<std::string> argv = caller.as;
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", activatorClient, bus.address()});
        const ProcessRun run = machine.run(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        if (caller.admitted) {
            EXPECT_EQ(run.output.rfind("/org/ravenquill/Ravenhost/obj/", 0), 0u) << run.output;
        } else {
            // Turned away by the bus itself: the service never sees the call.
            EXPECT_EQ(run.output.rfind("org.freedesktop.DBus.Error.AccessDenied: Rejected send message", 0), 0u)
                << run.output;
        }
    }

    const ProcessRun stop = machine.rqservice({"stop", "Ravenhost"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.output;
    // Uninstalling takes the policy but leaves the group, since users may have been added to it,
    // and the account, which owns what it converted.
    EXPECT_EQ(machine.ravenhost({"/UnRegServer"}).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(policy));
    EXPECT_TRUE(groupExists(group));
    EXPECT_TRUE(accountExists(account));
}

} // namespace
