/*
 * Fixture and process helpers for the bus tests. SetUp starts a private dbus-daemon from a
 * generated config in a temporary folder, reads its address from the daemon's first output line,
 * and exports it so the host, busctl and the Python client all use that bus. spawnChild puts each
 * process in its own group so stopChild can signal the whole group, and waitChild polls in 10 ms
 * steps. TearDown stops the client, the host and the daemon in that order, then removes the
 * folder.
 */
#include "bustest.h"

#include "support/peer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so each child inherits the environment that SetUp changed.
extern char** environ;

Child spawnChild(const std::vector<std::string>& argv, bool captureOut)
{
    Child child;
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the child's standard output, and O_CLOEXEC keeps both pipe ends out of
    // the child apart from that dup. The parent closes the write end after spawning, so reads see
    // end of file once the child exits.
    if (captureOut && pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        child.out = pipeFds[0];
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group id 0 means a new group whose id is the child's pid, so kill with -pid reaches the
    // child and anything it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // This is posix_spawn, not posix_spawnp, so args[0] is taken as a path and never searched in
    // PATH.
    if (posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), environ) != 0)
        child.pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    return child;
}

bool waitChild(pid_t pid, int limitMs, int* status)
{
    int st = 0;
    // Polls every 10 ms, so a limit of 20000 means up to 2001 checks, and a zero limit checks
    // once. It also returns true when waitpid fails, such as for a pid already reaped, and status
    // then gets 0.
    for (int waited = 0;; waited += 10) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || r < 0) {
            if (status)
                *status = st;
            return true;
        }
        if (waited >= limitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stopChild(Child& child)
{
    if (child.pid > 0) {
        // Sends SIGTERM to the group first, then SIGKILL if the leader has not exited within 3 s.
        kill(-child.pid, SIGTERM);
        if (!waitChild(child.pid, 3000)) {
            kill(-child.pid, SIGKILL);
            waitChild(child.pid, 10000);
        }
        // Whatever else the group started (a held client) goes too.
        kill(-child.pid, SIGKILL);
    }
    if (child.out >= 0)
        close(child.out);
    // Resets the child so a later stopChild, such as the one in TearDown, does nothing.
    child = Child{};
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    // Reads one byte at a time so nothing after the newline is taken from the pipe. End of file or
    // an error ends the line early, possibly empty.
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void PrivateBus::SetUp()
{
    if (!havePeer("dbus-daemon") || !havePeer("busctl"))
        GTEST_SKIP() << "dbus-daemon or busctl missing";
    // mkdtemp fills in the XXXXXX in place and creates the folder with owner-only access.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rqcom.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    services_ = dir_ + "/services";
    std::filesystem::create_directories(services_);
    // The host and whatever the bus daemon activates share this machine and see the test class.
    setenv("RAVENQUILL_ROOT", (dir_ + "/root").c_str(), 1);
    setenv("RAVENQUILL_TEST_CLASSES", "1", 1);
    setenv("RAVENQUILL_DBUS_SERVICES_DIR", services_.c_str(), 1);
    // These are cleared so the host uses its own idle defaults and ignores any starter address
    // from an outer bus.
    unsetenv("DBUS_STARTER_ADDRESS");
    unsetenv("RAVENQUILL_COM_IDLE_MS");
    unsetenv("RAVENQUILL_COM_IDLE_PAUSE_MS");
    const std::string config = dir_ + "/bus.conf";
    // Writes a session-type bus config with a socket in the temporary folder, the services folder
    // for activation, and a policy that lets every user connect, own any name and eavesdrop.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n <type>session</type>\n"
                             " <listen>unix:path=" << dir_ << "/bus</listen>\n"
                             " <servicedir>" << services_ << "</servicedir>\n"
                             " <policy context=\"default\">\n  <allow user=\"*\"/>\n"
                             "  <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "  <allow eavesdrop=\"true\"/>\n  <allow own=\"*\"/>\n </policy>\n</busconfig>\n";
    // --print-address=1 makes the daemon write its address to fd 1, the captured pipe, and it is
    // read as the first line below.
    daemon_ = spawnChild({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, true);
    ASSERT_GT(daemon_.pid, 0);
    address_ = readLine(daemon_.out);
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::TearDown()
{
    stopChild(client_);
    stopChild(host_);
    // The bus going takes any host it activated with it: that host's connection ends.
    stopChild(daemon_);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("RAVENQUILL_TEST_CLASSES");
    unsetenv("RAVENQUILL_DBUS_SERVICES_DIR");
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool PrivateBus::nameOwned()
{
    // NameHasOwner answers with a boolean, so finding true in busctl's text decides the result.
    return busctl("call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "
                  "org.ravenquill.Ravenhost")
               .find("true") != std::string::npos;
}

void PrivateBus::startHost()
{
    host_ = spawnChild({COMHOST_PATH}, false);
    ASSERT_GT(host_.pid, 0);
    // Polls up to 500 times, 20 ms apart (about 10 s). A host that exits during start-up fails the
    // test at once instead of waiting out the loop.
    for (int i = 0; i < 500 && !nameOwned(); ++i) {
        ASSERT_FALSE(waitChild(host_.pid, 0)) << "the host ended at start-up";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(nameOwned());
}

std::string PrivateBus::busctl(const std::string& arguments, int* exitCode)
{
    // stderr is merged into the output so callers can search it for error codes, and the address
    // is single-quoted for the shell.
    PeerResult r = runPeer("busctl --address='" + address_ + "' " + arguments + " 2>&1");
    if (exitCode)
        *exitCode = r.exitCode;
    return r.output;
}

std::string PrivateBus::busctlAs(uid_t uid, const std::string& arguments, int* exitCode)
{
    // The bus's folder must let that user reach the socket.
    chmod(dir_.c_str(), 0711);
    const std::string id = std::to_string(uid);
    // setpriv sets the real and effective uid and gid to the same value and drops supplementary
    // groups before busctl runs, which needs root.
    PeerResult r = runPeer("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups busctl --address='" + address_ +
                           "' " + arguments + " 2>&1");
    if (exitCode)
        *exitCode = r.exitCode;
    return r.output;
}

int PrivateBus::python(const std::string& command, std::string& output)
{
    // BUSCLIENT_PATH is a string literal joined at compile time, and the command word picks the
    // client script's scenario.
    PeerResult r = runPeer("/usr/bin/python3 '" BUSCLIENT_PATH "' '" + address_ + "' " + command + " 2>&1");
    output = r.output;
    return r.exitCode;
}
