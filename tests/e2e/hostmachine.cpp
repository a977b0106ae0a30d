/*
 * Builds and tears down the test machine. The constructor picks the service group and web account
 * (fresh names as root, the caller's own otherwise), sets the machine's variables through the
 * ScopedEnv objects kept in env_, seeds two registry keys, then starts a forked dbus-daemon from a
 * generated session config and records its address as both session and system bus. Every later
 * program (ravenhost, rqservice, busctl, exportMachine, SystemBus's daemon) goes through run,
 * which spawns it with the current environment and collects its standard output. The destructor
 * kills the Ravenhost processes found through the diagnostics file, then stops the bus, then, as
 * root, removes the group and account it made.
 */
#include "hostmachine.h"

#include "platform/process/pidfd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp in run is handed this process environment, so variables set in this process before
// a call reach the spawned program.
extern char** environ;

namespace {

// A session-type bus on a fresh socket under /tmp that activates from serviceDir; its default
// policy lets anyone send, eavesdrop and own any name, so servers of the test need no policy
// files.
std::string busConfig(const std::string& serviceDir)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <servicedir>" + serviceDir + "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// A name no group has: the installer then has to create it.
std::string freshGroupName()
{
    // The counter is static, so one process never offers the same name twice; the pid keeps
    // parallel test processes apart, e.g. "rqtest4321_1", then "rqtest4321_2".
    static int counter = 0;
    for (;;) {
        const std::string name = "rqtest" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        if (!groupExists(name))
            return name;
    }
}

// A name no account or group has: the installer then has to create it.
std::string freshAccountName()
{
    static int counter = 0;
    for (;;) {
        const std::string name = "rqweb" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        // The name must be free as a group too, since the destructor deletes a group of the
        // account's name along with the account.
        if (!accountExists(name) && !groupExists(name))
            return name;
    }
}

std::string ownAccountName()
{
    // getpwuid gives no entry for a uid without an account; the name is then empty.
    const passwd* own = getpwuid(geteuid());
    return own ? own->pw_name : std::string();
}

std::string ownGroupName()
{
    const group* own = getgrgid(getegid());
    return own ? own->gr_name : std::string();
}

// The standard policy of a system bus.
std::string systemBusConfig(const std::string& socketPath, const std::string& policyFolder)
{
    // Later rules of a policy override earlier ones, so the final deny of
    // UpdateActivationEnvironment holds despite the earlier allow of the whole
    // org.freedesktop.DBus interface.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <listen>unix:path=" + socketPath + "</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <deny own=\"*\"/>\n"
           "    <deny send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
           "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
           "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"\n"
           "          send_member=\"UpdateActivationEnvironment\"/>\n"
           "  </policy>\n"
           "  <includedir>" + policyFolder + "</includedir>\n"
           "</busconfig>\n";
}

} // namespace

HostMachine::HostMachine()
    : serviceGroup_(geteuid() == 0 ? freshGroupName() : ownGroupName()),
      webAccount_(geteuid() == 0 ? freshAccountName() : ownAccountName())
{
    // The same folder is the daemon's servicedir and RAVENQUILL_DBUS_SERVICES_DIR, so service
    // files the programs write there are found by the bus for activation.
    const std::string services = folder_ / "session-services";
    std::filesystem::create_directories(services);
    // RAVENQUILL_DIAG sends every program's diagnostics to one diag.log, which diag, diagPids and
    // the destructor read.
    const std::pair<const char*, std::string> variables[] = {
        {"RAVENQUILL_DIAG", folder_ / "diag.log"},
        {"RAVENQUILL_DIAG_STDERR", ""},
        {"RAVENQUILL_DBUS_SERVICES_DIR", services},
        {"RAVENQUILL_SYSTEMD_UNIT_DIR", folder_ / "systemd"},
        {"RAVENQUILL_DBUS_SYSTEM_SERVICES_DIR", folder_ / "system-services"},
        {"RAVENQUILL_DBUS_SYSTEM_POLICY_DIR", folder_ / "system.d"},
        {"RAVENQUILL_TEST_CLASSES", "1"},
        // A web service a test starts listens on loopback only.
        {"RAVENQUILL_SOAP_BIND_ADDRESS", "127.0.0.1"},
        // A server nobody uses ends soon.
        {"RAVENQUILL_COM_IDLE_MS", "300"},
        {"RAVENQUILL_COM_IDLE_PAUSE_MS", "0"},
        {"RAVENQUILL_SERVICE_GROUP", serviceGroup_},
        {"RAVENQUILL_WEB_ACCOUNT", webAccount_},
    };
    // Set before anything runs, so the registry tool and the bus daemon already carry these
    // values, and the daemon passes them on to the servers it activates.
    for (const auto& [name, value] : variables)
        env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    for (const char* name : {"DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "NOTIFY_SOCKET", "RAVENQUILL_SERVICE"})
        env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));

    // The keys every Windows machine has, which no unregistration may take away.
    for (const char* key : {"HKLM\\Software\\Classes", "HKLM\\System\\CurrentControlSet\\Services"})
        EXPECT_EQ(run({RQREG_PATH, "add", key, "/f"}).exitStatus, 0) << key;

    writeText(folder_ / "bus.conf", busConfig(services));
    // The daemon forks and prints its address and pid; it carries this environment to the servers
    // it activates.
    const ProcessRun bus = run({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf"), "--fork", "--nopidfile",
                         "--print-address=1", "--print-pid=1"});
    // Both --print options write to standard output: the address comes first, the pid on the
    // second line.
    std::istringstream lines(bus.output);
    std::string pid;
    std::getline(lines, busAddress_);
    std::getline(lines, pid);
    // atoi yields 0 for a missing line, which leaves busPid_ at 0 so the destructor sends no
    // signal; the EXPECT below then shows the daemon's output.
    busPid_ = std::atoi(pid.c_str());
    EXPECT_EQ(bus.exitStatus, 0);
    EXPECT_GT(busPid_, 0) << bus.output;
    // One address for both variables, so clients of either bus kind reach this single daemon.
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str()));
}

HostMachine::~HostMachine()
{
    // Servers the bus activated, or a service a failed test left running, end with the machine.
    const std::string ravenhost = std::filesystem::canonical(RAVENHOST_PATH).string();
    // Only pids whose /proc exe link equals the canonical Ravenhost binary are killed; a process
    // already gone (read_symlink fails) or one with another image is left alone.
    for (int pid : diagPids()) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe == ravenhost) {
            kill(pid, SIGKILL);
            // Each server is waited for before the bus is stopped, so the bus ends last.
            waitForEnd(pid);
        }
    }
    if (busPid_ > 0) {
        // The daemon forked away and is not our child, so waitpid cannot reap it; waitForEnd
        // watches it through a pidfd instead.
        kill(busPid_, SIGTERM);
        waitForEnd(busPid_);
    }
    // The group a /Service of this machine created; uninstalling leaves it, as it leaves an
    // administrator's group.
    // The account tools give up on a lock that other tests' tools hold for a moment (1, 10).
    const auto accountTool = [this](const std::string& name, std::vector<std::string> arguments) {
        // Takes the /usr/sbin tool when it is there, otherwise leaves the name to the PATH search
        // of posix_spawnp.
        arguments.insert(arguments.begin(),
                         std::filesystem::exists("/usr/sbin/" + name) ? "/usr/sbin/" + name : name);
        int status = -1;
        // At most 50 attempts 100 ms apart, about 5 s; only exit status 1 or 10 is retried, any
        // other status, 0 included, ends the loop and is returned.
        for (int attempt = 0; attempt < 50; ++attempt) {
            status = run(arguments).exitStatus;
            if (status != 1 && status != 10)
                break;
            usleep(100000);
        }
        return status;
    };
    // Only as root is serviceGroup_ a fresh name; otherwise it is the caller's own group, which
    // must stay.
    if (geteuid() == 0 && groupExists(serviceGroup_)) {
        EXPECT_EQ(accountTool("groupdel", {serviceGroup_}), 0) << serviceGroup_;
    }
    // So is the web-service account, with its group and the home /Service made for it.
    if (geteuid() == 0) {
        if (accountExists(webAccount_)) {
            EXPECT_EQ(accountTool("userdel", {"-f", webAccount_}), 0) << webAccount_;
        }
        if (groupExists(webAccount_)) {
            EXPECT_EQ(accountTool("groupdel", {webAccount_}), 0) << webAccount_;
        }
        std::error_code ignored;
        // Errors are ignored, so a home folder that was never made is no failure.
        std::filesystem::remove_all("/var/lib/" + webAccount_, ignored);
    }
}

ProcessRun HostMachine::run(const std::vector<std::string>& argv, int stopAfterMs) const
{
    ProcessRun result;
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child on exec; only the copy dup2 puts on fd 1
    // survives. If the pipe fails, pid 0 and exitStatus -1 come back.
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is captured; standard error goes where the test's goes, which is why
    // busctl adds "2>&1".
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH, so names such as "dbus-daemon" or "sh" work without a path.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end-of-file and the loop would
    // not end.
    close(out[1]);
    if (rc == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopAfterMs);
        bool stopped = false;
        char buffer[4096];
        for (;;) {
            int wait = -1;
            // wait -1 blocks poll without limit: always so without stopAfterMs, and after SIGTERM
            // was sent, so the program gets one signal. With 300, each round waits the time left,
            // down to 0.
            if (stopAfterMs >= 0 && !stopped) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                wait = int(std::max<long long>(0, left.count()));
            }
            pollfd readable{out[0], POLLIN, 0};
            const int ready = poll(&readable, 1, wait);
            // Only a finite wait can time out; the program has not closed its output by the
            // deadline, so it is sent SIGTERM and the loop keeps reading until the pipe closes.
            if (ready == 0) {
                // Still running at the deadline: a server that serves until it is stopped.
                kill(pid, SIGTERM);
                stopped = true;
                continue;
            }
            if (ready < 0 && errno == EINTR)
                continue;
            // A poll error other than EINTR gives n = -1 and ends the loop just like end-of-file.
            const ssize_t n = ready > 0 ? read(out[0], buffer, sizeof buffer) : -1;
            if (n <= 0)
                break;
            result.output.append(buffer, size_t(n));
        }
        int status = 0;
        // Reaps the child once the pipe has closed; a child that closed its output but runs on
        // blocks here.
        waitpid(pid, &status, 0);
        result.pid = pid;
        // A signal death reads as 128 plus the signal number, as a shell reports it: SIGTERM (15)
        // gives 143.
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    return result;
}

ProcessRun HostMachine::ravenhost(const std::vector<std::string>& arguments, int stopAfterMs) const
{
    std::vector<std::string> argv{RAVENHOST_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, stopAfterMs);
}

ProcessRun HostMachine::rqservice(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{RQSERVICE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

ProcessRun HostMachine::busctl(const std::string& arguments) const
{
    // The address is single-quoted, the arguments go to the shell unquoted, and 2>&1 puts busctl's
    // errors into output.
    return run({"sh", "-c", "busctl --address='" + busAddress_ + "' " + arguments + " 2>&1"});
}

std::vector<std::string> HostMachine::diag(int pid, const std::string& kind) const
{
    // Lines have the form "<pid> <kind> <text>"; the trailing space keeps pid 12 from matching a
    // line of pid 123. "1234 debug started" gives "started" for pid 1234.
    const std::string prefix = std::to_string(pid) + " " + kind + " ";
    std::vector<std::string> found;
    std::istringstream in(readText(folder_ / "diag.log"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

std::vector<int> HostMachine::diagPids() const
{
    std::set<int> pids;
    std::istringstream in(readText(folder_ / "diag.log"));
    for (std::string line; std::getline(in, line);)
        pids.insert(std::atoi(line.c_str()));
    pids.erase(0);
    return {pids.begin(), pids.end()};
}

std::string HostMachine::exportMachine() const
{
    const std::string file = folder_ / "export.reg";
    const ProcessRun rqreg = run({RQREG_PATH, "export", "HKLM", file, "/y"});
    // The status is only checked by EXPECT; the file's text is read and returned either way.
    EXPECT_EQ(rqreg.exitStatus, 0) << rqreg.output;
    return readText(file);
}

void HostMachine::waitForEnd(int pid)
{
    const int pidfd = openPidfd(pid);
    // Without a pidfd (the process already gone, for one) there is nothing to wait for.
    if (pidfd < 0)
        return;
    pollfd fd{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends; poll is retried after a signal interrupts
    // it.
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
}

bool groupExists(const std::string& name)
{
    return getgrnam(name.c_str()) != nullptr;
}

bool accountExists(const std::string& name)
{
    return getpwnam(name.c_str()) != nullptr;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    // A substring of any line is enough; an empty vector gives false.
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

SystemBus::SystemBus(const HostMachine& machine, const std::string& policyFolder)
{
    char pattern[] = "/tmp/rqsysbus.XXXXXX";
    // If no folder can be made, pid_ stays 0 and address_ empty: running() is false and the
    // destructor does nothing.
    if (!mkdtemp(pattern))
        return;
    folder_ = pattern;
    // mkdtemp creates the folder as 0700; 0755 lets other users reach the socket inside it.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    writeText(folder_ + "/bus.conf", systemBusConfig(folder_ + "/system_bus_socket", policyFolder));
    // Started through machine.run, so the daemon carries the machine's environment.
    const ProcessRun bus = machine.run({"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--fork",
                                        "--nopidfile", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(bus.output);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    pid_ = std::atoi(pid.c_str());
}

SystemBus::~SystemBus()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        HostMachine::waitForEnd(pid_);
    }
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}
