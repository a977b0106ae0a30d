// Ravenhost as a process: its start-up lines, registration and activation over D-Bus, and its life
// as a service under the service manager's stand-in.
#include "hostmachine.h"

#include "support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

namespace {

// The bus tools come with scripts/setup; without them (a developer's machine) the tests skip, and on
// CI havePeer fails them.
#define REQUIRE_BUS_TOOLS()                                                                                       \
    if (!havePeer("dbus-daemon") || !havePeer("busctl"))                                                      \
    GTEST_SKIP() << "dbus-daemon or busctl missing"

const std::string activatorCall =
    "call org.ravenquill.Ravenhost /org/ravenquill/Ravenhost org.ravenquill.Ravenhost.Activator CreateObject s "
    "Ravenhost.Test";

// The lines of the machine export that are not in `before`, in order.
std::vector<std::string> addedLines(const std::string& before, const std::string& after)
{
    std::set<std::string> old;
    std::istringstream in(before);
    for (std::string line; std::getline(in, line);)
        old.insert(line);
    std::vector<std::string> added;
    std::istringstream now(after);
    for (std::string line; std::getline(now, line);)
        if (line.starts_with("[") && !old.count(line))
            added.push_back(line);
    return added;
}

std::string machineValue(const HostMachine& machine, const std::string& name)
{
    const ProcessRun query = machine.run({RQREG_PATH, "query", "HKLM\\Software\\Ravenquill", "/v", name});
    return query.exitStatus == 0 ? query.output : std::string();
}

TEST(RavenhostStartup, CommandLines)
{
    REQUIRE_BUS_TOOLS();
    HostMachine machine;
    const std::string logPath = machine.folder() / "Logs/Web Log";
    const struct {
        std::vector<std::string> arguments;
        const char* debug;   // a line of the run's own debugger output, "" for none
        const char* box;     // the start of its only box, "" for none at all
        const char* console; // a console line, "" for none
        int exitStatus;      // 143: still serving when stopped by SIGTERM
    } rows[] = {
        {{"/port", "8080"}, "", "Ravenhost Usage: Ravenhost [options]", "Ravenhost [options]", 0},
        {{"/WebService", "/Port", "0"}, "Error parsing port number", "", "", 143},
        {{"/webservice", "/logpath", logPath}, "soapThreadMain - web service thread for port 3981", "",
         "Log file path is ", 143},
        {{}, "Run - port number is 0", "", "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.empty() ? std::string("(no option)") : row.arguments[0] + " ...");
        // A run with the web service serves until it is stopped, with no automation client to end it;
        // it is stopped before the service binds its port. A plain run ends when idle.
        const ProcessRun run = machine.ravenhost(row.arguments, 1500);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.output;
        if (*row.debug) {
            EXPECT_TRUE(contains(machine.diag(run.pid), row.debug)) << testing::PrintToString(machine.diag(run.pid));
        }
        const auto boxes = machine.diag(run.pid, "box");
        if (*row.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].rfind(row.box, 0), 0u) << boxes[0];
        } else {
            EXPECT_TRUE(boxes.empty()) << boxes[0];
        }
        if (*row.console) {
            EXPECT_TRUE(contains(machine.diag(run.pid, "console"), row.console));
        }
    }
    // The log path is kept as given, letter case and blank included.
    EXPECT_NE(machineValue(machine, "logPath").find(logPath), std::string::npos) << machineValue(machine, "logPath");

    // The usage box stops the start-up before anything else.
    const ProcessRun usage = machine.ravenhost({"/port", "8080"});
    EXPECT_FALSE(contains(machine.diag(usage.pid), "WinMain"));

    // Port 0 falls back to the default, which the thread gets.
    const ProcessRun port0 = machine.ravenhost({"/WebService", "/Port", "0"}, 1500);
    EXPECT_TRUE(contains(machine.diag(port0.pid), "soapThreadMain - web service thread for port 3981"));

    // Without /logpath the log is off: an empty path.
    machine.ravenhost({"/webservice"}, 1500);
    EXPECT_NE(machineValue(machine, "logPath").find("REG_SZ"), std::string::npos);
    EXPECT_EQ(machineValue(machine, "logPath").find("Logs"), std::string::npos);
}

// Started from a shell that has no session bus, Ravenhost says that it cannot reach one and ends.
TEST(RavenhostStartup, NoBusToServeOnIsAClearFailure)
{
    REQUIRE_BUS_TOOLS();
    HostMachine machine;
    const ProcessRun run = machine.run({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DBUS_STARTER_ADDRESS", "-u",
                                        "XDG_RUNTIME_DIR", RAVENHOST_PATH, "/webservice", "/port", "0"},
                                       10000);
    EXPECT_EQ(run.exitStatus, 0xba) << run.output; // the low byte of 0x800706ba
    EXPECT_TRUE(contains(machine.diag(run.pid), "Cannot connect to the D-Bus session bus"))
        << testing::PrintToString(machine.diag(run.pid));
    EXPECT_TRUE(contains(machine.diag(run.pid, "console"),
                         "Ravenhost error : [The RPC server is unavailable.] -2147023174 (0x800706ba)"))
        << testing::PrintToString(machine.diag(run.pid, "console"));
}

TEST(RavenhostRegistration, RegisterActivateUnregister)
{
    REQUIRE_BUS_TOOLS();
    HostMachine machine;
    const std::string before = machine.exportMachine();

    const ProcessRun reg = machine.ravenhost({"/RegServer"});
    ASSERT_EQ(reg.exitStatus, 0);
    EXPECT_EQ(machine.diag(reg.pid, "box"),
              std::vector<std::string>{"Ravenquill SDK - Success!: Ravenhost registered as out of process server"});
    // Only the AppID, the ProgIDs and the CLSIDs (with the parents they need).
    const std::regex expected(R"(\[HKEY_LOCAL_MACHINE\\Software(\\Classes(\\(AppID|CLSID)(\\.*)?|\\Ravenhost\.(Pdf|converter)(\.1)?(\\.*)?)?)?\])");
    const auto added = addedLines(before, machine.exportMachine());
    EXPECT_FALSE(added.empty());
    for (const auto& key : added)
        EXPECT_TRUE(std::regex_match(key, expected)) << key;

    // A call on the bus starts the server from its activation file.
    const ProcessRun call = machine.busctl(activatorCall);
    EXPECT_EQ(call.exitStatus, 0) << call.output;
    EXPECT_EQ(call.output.rfind("o \"/org/ravenquill/Ravenhost/obj/", 0), 0u) << call.output;
    int server = 0;
    for (int pid : machine.diagPids())
        if (pid != reg.pid && contains(machine.diag(pid), "Run - port number is 0"))
            server = pid;
    ASSERT_NE(server, 0) << readText(machine.folder() / "diag.log");
    // busctl has left the bus, which released its object: the server ends by itself.
    HostMachine::waitForEnd(server);

    const ProcessRun unreg = machine.ravenhost({"/UnRegServer"});
    EXPECT_EQ(unreg.exitStatus, 0);
    EXPECT_TRUE(machine.diag(unreg.pid, "box").empty());
    EXPECT_EQ(machine.exportMachine(), before);
    EXPECT_TRUE(std::filesystem::is_empty(machine.folder() / "session-services"));
}

TEST(RavenhostService, InstallRunStopUninstall)
{
    REQUIRE_BUS_TOOLS();
    HostMachine machine;
    const std::string before = machine.exportMachine();

    writeText(machine.folder() / "not-a-folder", "");
    const struct {
        const char* what;
        const char* variable;
        std::string value;
        int exitStatus;
        const char* box;   // the error box's text
        const char* debug; // a debugger line saying why, "" for none
    } failures[] = {
        {"a unit that cannot be written", "RAVENQUILL_SYSTEMD_UNIT_DIR", machine.folder() / "not-a-folder/units", 3,
         "Ravenhost error : [The system cannot find the path specified.] -2147024893 (0x80070003)", ""},
        {"a group that cannot be created", "RAVENQUILL_SERVICE_GROUP", "Bad Name", 1315 & 0xFF,
         "Ravenhost error : [The name provided is not a properly formed account name.] -2147023581 (0x80070523)",
         "Service group \"Bad Name\" could not be created: not a valid group name"},
        {"an account that cannot be created", "RAVENQUILL_WEB_ACCOUNT", "Bad Name", 1315 & 0xFF,
         "Ravenhost error : [The name provided is not a properly formed account name.] -2147023581 (0x80070523)",
         "Web-service account \"Bad Name\" could not be created: not a valid account name"},
    };
    for (const auto& failure : failures) {
        // No service, an error box with the code's text, no port kept.
        SCOPED_TRACE(failure.what);
        ScopedEnv setting(failure.variable, failure.value.c_str());
        const ProcessRun failed = machine.ravenhost({"/Service", "/WebService", "/Port", "5000"});
        EXPECT_EQ(failed.exitStatus, failure.exitStatus);
        const auto boxes = machine.diag(failed.pid, "box");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find(failure.box), std::string::npos) << boxes[0];
        if (*failure.debug) {
            EXPECT_TRUE(contains(machine.diag(failed.pid), failure.debug))
                << testing::PrintToString(machine.diag(failed.pid));
        }
        EXPECT_NE(machine.rqservice({"query", "Ravenhost"}).output.find("FAILED 1060"), std::string::npos);
        EXPECT_EQ(machineValue(machine, "SDKPort"), "");
        for (const char* folder : {"systemd", "system-services", "system.d"})
            EXPECT_TRUE(!std::filesystem::exists(machine.folder() / folder) ||
                        std::filesystem::is_empty(machine.folder() / folder))
                << folder;
    }

    const ProcessRun install = machine.ravenhost({"/Service", "/WebService", "/Port", "5000"});
    ASSERT_EQ(install.exitStatus, 0) << install.output;
    EXPECT_TRUE(contains(machine.diag(install.pid, "box"), "Ravenhost registered as a service"));
    // The web service waits for the service: no thread now, the port is kept for it.
    EXPECT_FALSE(contains(machine.diag(install.pid), "soapThreadMain"));
    EXPECT_NE(machineValue(machine, "SDKPort").find("0x1388"), std::string::npos) << machineValue(machine, "SDKPort");

    const std::string unit = machine.folder() / "systemd/ravenhost.service";
    for (const std::string& file : {unit, machine.folder() / "system-services/org.ravenquill.Ravenhost.service",
                                    machine.folder() / "system.d/org.ravenquill.Ravenhost.conf"})
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    if (havePeer("systemd-analyze")) {
        const PeerResult verify = runPeer("systemd-analyze verify '" + unit + "' 2>&1");
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_EQ(verify.output, "");
    }
    const ProcessRun query = machine.rqservice({"query", "Ravenhost"});
    EXPECT_NE(query.output.find("START_TYPE         : 3"), std::string::npos) << query.output;
    EXPECT_NE(query.output.find("ERROR_CONTROL      : 1"), std::string::npos);
    EXPECT_NE(query.output.find("DEPENDENCIES       : RPCSS"), std::string::npos);
    EXPECT_NE(query.output.find("BINARY_PATH_NAME   : \"" + std::string(RAVENHOST_PATH) + "\""), std::string::npos);

    // Started by hand, an installed service cannot reach its manager.
    const ProcessRun byHand = machine.ravenhost({});
    EXPECT_EQ(byHand.exitStatus, 1063 & 0xFF);
    EXPECT_TRUE(contains(machine.diag(byHand.pid),
                         "Ravenhost error : [The service process could not connect to the service controller.] "
                         "1063 (0x427)"));
    EXPECT_TRUE(machine.diag(byHand.pid, "box").empty());

    const ProcessRun start = machine.rqservice({"start", "Ravenhost"});
    ASSERT_EQ(start.exitStatus, 0) << start.output;
    EXPECT_NE(start.output.find("READY=1 RECEIVED   : yes"), std::string::npos) << start.output;
    const ProcessRun call = machine.busctl(activatorCall);
    EXPECT_EQ(call.exitStatus, 0) << call.output;
    EXPECT_EQ(call.output.rfind("o \"/org/ravenquill/Ravenhost/obj/", 0), 0u) << call.output;

    const ProcessRun stop = machine.rqservice({"stop", "Ravenhost"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.output;
    EXPECT_NE(stop.output.find("STOPPING=1 RECEIVED: yes"), std::string::npos) << stop.output;
    EXPECT_NE(stop.output.find("EXIT_CODE          : 0"), std::string::npos);
    // The service started the web service from the stored port.
    EXPECT_TRUE(contains(machine.diag(std::atoi(start.output.substr(start.output.find("PID") + 21).c_str())),
                         "soapThreadMain - web service thread for port 5000"))
        << readText(machine.folder() / "diag.log");

    // Registered as a plain server again, it is no service any more: the record and files go, and a
    // start by hand serves.
    EXPECT_EQ(machine.ravenhost({"/RegServer"}).exitStatus, 0);
    EXPECT_NE(machine.rqservice({"query", "Ravenhost"}).output.find("FAILED 1060"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(unit));
    const ProcessRun local = machine.ravenhost({});
    EXPECT_EQ(local.exitStatus, 0);
    EXPECT_TRUE(contains(machine.diag(local.pid), "Run - port number is 5000")); // kept for any run

    const ProcessRun unreg = machine.ravenhost({"/UnRegServer"});
    EXPECT_EQ(unreg.exitStatus, 0);
    const auto added = addedLines(before, machine.exportMachine());
    // What stays is the machine values of the web service, which are no registration.
    for (const auto& key : added)
        EXPECT_EQ(key, "[HKEY_LOCAL_MACHINE\\Software\\Ravenquill]");
    for (const char* folder : {"systemd", "system-services", "system.d", "session-services"})
        EXPECT_TRUE(std::filesystem::is_empty(machine.folder() / folder)) << folder;
}

} // namespace
