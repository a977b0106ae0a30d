// The service control manager: records in the registry, the files systemd and the system bus read,
// and the dispatcher's side of the notify protocol.
#include "platform/scm/scm.h"

#include "base/caller.h"
#include "base/diag.h"
#include "base/text.h"
#include "platform/process/testfolder.h"
#include "platform/registry/regkey.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads a whole file. A file that cannot be opened gives "", which the tests use to check that a
// script never ran.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only name, display name, image path and one dependency are set; a quoted /bin/true is the
// default image path.
ServiceRecord sampleRecord(const std::u16string& imagePath = u"\"/bin/true\"")
{
    ServiceRecord record;
    record.name = u"Ravenhost";
    record.displayName = u"Ravenhost";
    record.imagePath = imagePath;
    record.dependencies = {u"RPCSS"};
    return record;
}

// The three folders of the service files inside the test's own folder.
struct FileFolders {
    // Points the systemd unit, bus activation and bus policy folders at subfolders of the test
    // folder through ScopedEnv members, so serviceFiles and writeServiceFiles in these tests use
    // those folders.
    explicit FileFolders(const TestFolder& folder)
        : unit("RAVENQUILL_SYSTEMD_UNIT_DIR", (folder / "systemd").c_str()),
          services("RAVENQUILL_DBUS_SYSTEM_SERVICES_DIR", (folder / "system-services").c_str()),
          policy("RAVENQUILL_DBUS_SYSTEM_POLICY_DIR", (folder / "system.d").c_str())
    {
    }
    ScopedEnv unit, services, policy;
};

TEST(ServiceRecords, CreateReadDelete)
{
    TestFolder folder;
    ASSERT_EQ(createServiceRecord(sampleRecord()), ERROR_SUCCESS);
    // A second record of the same name is refused and, as the read below shows, leaves the first
    // image path in place.
    EXPECT_EQ(createServiceRecord(sampleRecord(u"\"/other\"")), ERROR_SERVICE_EXISTS);

    ServiceRecord read;
    ASSERT_EQ(readServiceRecord(u"RAVENHOST", read), ERROR_SUCCESS); // names as Windows compares them
    EXPECT_EQ(read.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(read.startType, SERVICE_DEMAND_START);
    EXPECT_EQ(read.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(read.imagePath, u"\"/bin/true\""); // the existing record was left alone
    EXPECT_EQ(read.dependencies, std::vector<std::u16string>{u"RPCSS"});
    EXPECT_EQ(read.objectName, u"LocalSystem");

    // Stored where Windows keeps it, with the types it uses.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Ravenhost", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Null data with a size pointer asks only for the stored size.
    EXPECT_EQ(RegQueryValueExW(key, u"DependOnService", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // sizeof counts the literal's explicit NUL plus its implied one: 7 UTF-16 units, 14 bytes.
    EXPECT_EQ(size, sizeof(u"RPCSS\0")); // the text, its NUL and the list's closing NUL
    RegCloseKey(key);

    EXPECT_EQ(deleteServiceRecord(u"Ravenhost"), ERROR_SUCCESS);
    EXPECT_EQ(readServiceRecord(u"Ravenhost", read), ERROR_SERVICE_DOES_NOT_EXIST);
    // Deleting twice gives does-not-exist the second time. The freed name can then be created
    // again with another image path.
    EXPECT_EQ(deleteServiceRecord(u"Ravenhost"), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(createServiceRecord(sampleRecord(u"x")), ERROR_SUCCESS);
    // A backslash in the service name is refused as an invalid parameter.
    EXPECT_EQ(createServiceRecord([] { auto r = sampleRecord(); r.name = u"a\\b"; return r; }()),
              ERROR_INVALID_PARAMETER);
}

TEST(ServiceFiles, WrittenWhereTheEnvironmentSaysAndRemoved)
{
    TestFolder folder;
    FileFolders folders(folder);
    // With both variables unset the defaults apply: group ravenquill in the policy and account
    // ravenquill-web in the unit.
    ScopedEnv group("RAVENQUILL_SERVICE_GROUP", nullptr);
    ScopedEnv account("RAVENQUILL_WEB_ACCOUNT", nullptr);
    // The unit file takes the service name in lowercase; the activation and policy files take the
    // bus name.
    const ServiceFiles files = serviceFiles(u"Ravenhost", "org.ravenquill.Ravenhost");
    EXPECT_EQ(files.unit, folder / "systemd/ravenhost.service");
    EXPECT_EQ(files.activation, folder / "system-services/org.ravenquill.Ravenhost.service");
    EXPECT_EQ(files.policy, folder / "system.d/org.ravenquill.Ravenhost.conf");

    ASSERT_EQ(writeServiceFiles(sampleRecord(), "org.ravenquill.Ravenhost"), ERROR_SUCCESS);
    const std::string unit = readText(files.unit);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"/bin/true\"\n"), std::string::npos);
    // The unit passes RAVENQUILL_ROOT as the test folder's path and RAVENQUILL_SERVICE as the
    // record's name.
    EXPECT_NE(unit.find("Environment=\"RAVENQUILL_ROOT=" + folder.path() + "\"\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=\"RAVENQUILL_SERVICE=Ravenhost\"\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=\"RAVENQUILL_WEB_ACCOUNT=ravenquill-web\"\n"), std::string::npos);
    const std::string activation = readText(files.activation);
    EXPECT_NE(activation.find("Name=org.ravenquill.Ravenhost\n"), std::string::npos);
    // The activation file hands the bus name to the systemd unit written above.
    EXPECT_NE(activation.find("SystemdService=ravenhost.service\n"), std::string::npos);
    EXPECT_EQ(readText(files.policy), policyFileText("org.ravenquill.Ravenhost", "ravenquill"));

    EXPECT_EQ(removeServiceFiles(u"Ravenhost", "org.ravenquill.Ravenhost"), ERROR_SUCCESS);
    for (const auto* path : {&files.unit, &files.activation, &files.policy})
        EXPECT_FALSE(std::filesystem::exists(*path)) << *path;
    // Removing files that are already gone still succeeds.
    EXPECT_EQ(removeServiceFiles(u"Ravenhost", "org.ravenquill.Ravenhost"), ERROR_SUCCESS);
}

// The service runs as root for whoever calls it: the bus lets root own and call it and the group's
// members call it, and nothing is opened to every user.
TEST(ServiceFiles, PolicyAdmitsRootAndTheGroupOnly)
{
    const std::string policy = policyFileText("org.ravenquill.Ravenhost", "rqstaff");
    // Neither the default nor the mandatory context may appear, since those apply to every
    // connection on the bus.
    EXPECT_EQ(policy.find("context=\"default\""), std::string::npos) << policy;
    EXPECT_EQ(policy.find("context=\"mandatory\""), std::string::npos) << policy;
    EXPECT_NE(policy.find("  <policy user=\"root\">\n"
                          "    <allow own=\"org.ravenquill.Ravenhost\"/>\n"
                          "    <allow send_destination=\"org.ravenquill.Ravenhost\"/>\n"
                          "  </policy>\n"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("  <policy group=\"rqstaff\">\n"
                          "    <allow send_destination=\"org.ravenquill.Ravenhost\"/>\n"
                          "  </policy>\n"),
              std::string::npos)
        << policy;
    // Exactly those two policies, and one ownership.
    size_t policies = 0, owns = 0;
    // Each search restarts one past the last hit, so every match is counted once; two policy
    // elements and one own rule are expected.
    for (size_t at = 0; (at = policy.find("<policy ", at)) != std::string::npos; ++at)
        ++policies;
    for (size_t at = 0; (at = policy.find("own=", at)) != std::string::npos; ++at)
        ++owns;
    EXPECT_EQ(policies, 2u);
    EXPECT_EQ(owns, 1u);

    TestFolder folder;
    FileFolders folders(folder);
    const ServiceFiles files = serviceFiles(u"Ravenhost", "org.ravenquill.Ravenhost");
    {
        // With the group taken from the environment, the written policy file is exactly the text
        // policyFileText builds for that group.
        ScopedEnv group("RAVENQUILL_SERVICE_GROUP", "rqstaff");
        EXPECT_EQ(serviceGroupName(), "rqstaff");
        ASSERT_EQ(writeServiceFiles(sampleRecord(), "org.ravenquill.Ravenhost"), ERROR_SUCCESS);
        EXPECT_EQ(readText(files.policy), policy);
    }
    {
        // The name goes into the XML as it is: one that is no group name is refused, nothing written.
        removeServiceFiles(u"Ravenhost", "org.ravenquill.Ravenhost");
        // A quote and XML inside the name would add an allow rule if copied into the file, so the
        // name must be refused.
        ScopedEnv group("RAVENQUILL_SERVICE_GROUP", "staff\"/><allow send_destination=\"*");
        EXPECT_EQ(writeServiceFiles(sampleRecord(), "org.ravenquill.Ravenhost"), ERROR_INVALID_ACCOUNT_NAME);
        for (const auto* path : {&files.unit, &files.activation, &files.policy})
            EXPECT_FALSE(std::filesystem::exists(*path)) << *path;
    }
}

// The rows show the rule. The first character is a lowercase letter or underscore, followed by
// lowercase letters, digits, underscores and hyphens. A $ may appear only at the end, and a name
// holds at most 32 characters: the 32-character name passes and the 33-character one fails.
TEST(ServiceGroup, ValidNames)
{
    const struct {
        const char* name;
        bool valid;
    } rows[] = {
        {"ravenquill", true},   {"_rq-staff2", true},  {"rq$", true},
        {"", false},            {"2rq", false},        {"-rq", false},
        {"Rq", false},          {"rq staff", false},   {"rq\"", false},
        {"r$q", false},         {"rq.staff", false},   {"a2345678901234567890123456789012", true},
        {"a23456789012345678901234567890123", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(validGroupName(row.name), row.valid) << row.name;
}

// Creating the group: groupadd is run (a stand-in on PATH here) only for a group that is missing,
// and each failure has its own code and says why on the diagnostics channel. Creating a real one
// needs root: the process tests do that.
TEST(ServiceGroup, CreatedByGroupaddOnlyWhenMissing)
{
    TestFolder folder;
    // The script appends each call's arguments to this file, so its content shows whether and how
    // groupadd ran.
    const std::string calls = folder / "calls";
    // A name built from the process id, checked below to be no group yet.
    const std::string fresh = "rqmissing" + std::to_string(getpid());
    ASSERT_EQ(getgrnam(fresh.c_str()), nullptr);
    const struct {
        const char* what;
        std::string group;
        // groupadd receives "--system name", so the name is "$2".
        const char* groupadd; // the stand-in's shell text, run with the group's name as "$2"
        LONG code;
        std::string says; // part of the diagnostics line, "" for none
    } rows[] = {
        {"an existing group", "root", "exit 0", ERROR_SUCCESS, ""},
        {"an invalid name", "Bad Name", "exit 0", ERROR_INVALID_ACCOUNT_NAME, "not a valid group name"},
        {"not root", fresh, "echo 'groupadd: Permission denied.' >&2; exit 10", ERROR_ACCESS_DENIED,
         "--system " + fresh + " ended with exit status 10: groupadd: Permission denied."},
        {"a name groupadd refuses", fresh, "echo \"groupadd: '$2' is not valid\"; exit 3", ERROR_NO_SUCH_GROUP,
         "exit status 3: groupadd: '" + fresh + "' is not valid"},
        {"a success that made nothing", fresh, "exit 0", ERROR_NO_SUCH_GROUP, "exit status 0"},
    };
    std::filesystem::create_directories(folder / "bin");
    // PATH is replaced, so the folder holding the written script is searched ahead of the system
    // folders.
    ScopedEnv path("PATH", ("relative:" + (folder / "bin") + ":/usr/bin:/bin").c_str());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(calls);
        // Each row writes its own script, which logs its arguments and then runs the row's text.
        writeText(folder / "bin/groupadd", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n" + row.groupadd + "\n");
        // owner_all makes the script executable.
        std::filesystem::permissions(folder / "bin/groupadd", std::filesystem::perms::owner_all);
        std::vector<std::string> lines;
        setDiagSink([&](DiagKind, std::string_view text) { lines.emplace_back(text); });
        EXPECT_EQ(ensureServiceGroup(row.group), row.code);
        // The sink is cleared before lines goes out of scope, since the lambda holds a reference
        // to it.
        setDiagSink({});
        // groupadd runs only for a missing, valid name; the existing root group and the invalid
        // name never reach it.
        const bool ran = row.code != ERROR_SUCCESS && row.code != ERROR_INVALID_ACCOUNT_NAME;
        EXPECT_EQ(readText(calls), ran ? "--system " + row.group + "\n" : "");
        if (!row.says.empty()) {
            ASSERT_EQ(lines.size(), 1u);
            // rfind at position 0 returning 0 checks that the line starts with the prefix.
            EXPECT_EQ(lines[0].rfind("Service group \"" + row.group + "\" could not be created: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(row.says), std::string::npos) << lines[0];
        } else {
            // The message after << is built only when the expectation fails, which is when lines
            // has an entry.
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

// Creating the web-service account: useradd is run (a stand-in on PATH here) only for an account
// that is missing, an existing one of the administrator's is left as it is, and root's is never
// one. Each failure has its own code and says why on the diagnostics channel.
TEST(WebAccount, CreatedByUseraddOnlyWhenMissing)
{
    TestFolder folder;
    const std::string calls = folder / "calls";
    const std::string fresh = "rqmissing" + std::to_string(getpid());
    ASSERT_EQ(getpwnam(fresh.c_str()), nullptr);
    const struct {
        const char* what;
        std::string account;
        const char* useradd; // the stand-in's shell text
        LONG code;
        std::string says;    // part of the diagnostics line, "" for none
    } rows[] = {
        {"an existing account", "nobody", "exit 0", ERROR_SUCCESS, ""},
        {"root's account", "root", "exit 0", ERROR_INVALID_ACCOUNT_NAME, "it is a root account"},
        {"an invalid name", "Bad Name", "exit 0", ERROR_INVALID_ACCOUNT_NAME, "not a valid account name"},
        {"not root", fresh, "echo 'useradd: Permission denied.' >&2; exit 1", ERROR_ACCESS_DENIED,
         "--system " + fresh + " ended with exit status 1: useradd: Permission denied."},
        {"a name useradd refuses", fresh, "echo 'useradd: invalid user name'; exit 3", ERROR_NO_SUCH_USER,
         "exit status 3: useradd: invalid user name"},
        {"a success that made nothing", fresh, "exit 0", ERROR_NO_SUCH_USER, "exit status 0"},
    };
    std::filesystem::create_directories(folder / "bin");
    ScopedEnv path("PATH", ("relative:" + (folder / "bin") + ":/usr/bin:/bin").c_str());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(calls);
        writeText(folder / "bin/useradd", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n" + row.useradd + "\n");
        std::filesystem::permissions(folder / "bin/useradd", std::filesystem::perms::owner_all);
        std::vector<std::string> lines;
        setDiagSink([&](DiagKind, std::string_view text) { lines.emplace_back(text); });
        EXPECT_EQ(ensureWebAccount(row.account), row.code);
        setDiagSink({});
        // useradd runs only for the missing name; an existing account, root and an invalid name
        // never reach it.
        const bool ran = row.account == fresh;
        // One call is expected: a system account with a group of its own name and home
        // /var/lib/<name>, which useradd does not create. The call also sets the nologin shell and
        // a comment.
        EXPECT_EQ(readText(calls), ran ? "--system --user-group --no-create-home --home-dir /var/lib/" + row.account +
                                             " --shell /usr/sbin/nologin --comment Ravenquill web-service "
                                             "conversions " + row.account + "\n"
                                       : "");
        if (!row.says.empty()) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("Web-service account \"" + row.account + "\" could not be created: ", 0), 0u)
                << lines[0];
            EXPECT_NE(lines[0].find(row.says), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
    // The existing account nobody got no home made under /var/lib.
    EXPECT_FALSE(std::filesystem::exists("/var/lib/nobody"));
}

// The home the installer gives a new account is made for it; what another user planted at that
// path (a folder of theirs, or a link to somewhere else) is not taken over.
TEST(WebAccount, APlantedHomeIsNotTakenOver)
{
    // Making and removing a real account needs root and both tools.
    if (geteuid() != 0 || !havePeer("useradd") || !havePeer("userdel"))
        GTEST_SKIP() << "needs root and useradd to make an account";
    TestFolder folder;
    const std::string elsewhere = folder / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant; // nothing planted: the home is made
        LONG code;
    } rows[] = {
        {"nothing there", [](const std::string&) {}, ERROR_SUCCESS},
        {"another user's folder",
         [](const std::string& home) {
             std::filesystem::create_directory(home);
             // The folder is given to an owner other than the account about to be made.
             chown(home.c_str(), 65534, 65534);
         },
         ERROR_ACCESS_DENIED},
        {"a link", [&](const std::string& home) { std::filesystem::create_directory_symlink(elsewhere, home); },
         ERROR_ACCESS_DENIED},
    };
    int count = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a name of its own from the process id and a counter, so rows never share
        // an account.
        const std::string name = "rqhome" + std::to_string(getpid()) + "_" + std::to_string(++count);
        const std::string home = webAccountHome(name);
        ASSERT_EQ(getpwnam(name.c_str()), nullptr);
        // symlink_status sees a link itself, so even a dangling link at the home path stops the
        // test.
        ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home))) << home;
        // The destructor runs on every exit from the row, assertion failures included, and removes
        // the account, its group and the home.
        struct Cleanup {
            std::string name, home;
            ~Cleanup()
            {
                runPeer("userdel -f " + name + " 2>/dev/null; groupdel " + name + " 2>/dev/null");
                std::error_code ignored;
                std::filesystem::remove_all(home, ignored);
            }
        } cleanup{name, home};
        row.plant(home);
        // A planted home makes the call fail with access denied, yet the account is still expected
        // to exist below.
        EXPECT_EQ(ensureWebAccount(name), row.code);
        const passwd* entry = getpwnam(name.c_str());
        ASSERT_NE(entry, nullptr);
        struct stat info {};
        // lstat looks at the home path itself, so a link is judged as the link and not as its
        // target.
        ASSERT_EQ(lstat(home.c_str(), &info), 0);
        if (row.code == ERROR_SUCCESS) {
            EXPECT_EQ(info.st_uid, entry->pw_uid);
            // Masking with 07777 drops the file-type bits, leaving the permissions, which must be
            // owner-only.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            // A second run finds the account and its home as they are.
            EXPECT_EQ(ensureWebAccount(name), ERROR_SUCCESS);
        } else {
            // The planted folder or link is not handed to the new account.
            EXPECT_NE(info.st_uid, entry->pw_uid);
        }
        struct stat target {};
        ASSERT_EQ(stat(elsewhere.c_str(), &target), 0);
        EXPECT_EQ(target.st_uid, 0u);  // what the link leads to stays root's
    }
}

TEST(WebAccount, OnlyAnUnprivilegedAccountIsActedFor)
{
    {
        ScopedEnv named("RAVENQUILL_WEB_ACCOUNT", nullptr);
        EXPECT_EQ(webAccountName(), "ravenquill-web");
    }
    ScopedEnv named("RAVENQUILL_WEB_ACCOUNT", "rqconverter");
    EXPECT_EQ(webAccountName(), "rqconverter");
    // An existing unprivileged account resolves to its passwd uid; root, a missing account, an
    // invalid name and the empty name all give null.
    const auto nobody = lookUpWebAccount("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(nobody->uid, getpwnam("nobody")->pw_uid);
    for (const char* name : {"root", "rqnosuchaccount" /* missing */, "Bad Name", ""})
        EXPECT_EQ(lookUpWebAccount(name), nullptr) << name;
}

TEST(ServiceFiles, SystemdAcceptsTheUnitWhateverThePathsHold)
{
    if (!havePeer("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    // A program and a root whose names hold what unit files treat specially: blanks, specifiers and
    // variables (a root may hold quotes and backslashes too).
    TestFolder base;
    const std::string odd = base / "odd dir 50% $HOME";
    const std::string oddRoot = base / "root 50% $HOME \\ \"q\"";
    std::filesystem::create_directories(odd);
    const std::string program = odd + "/ravenhost";
    // A copy of /bin/true makes the odd path a real program for systemd-analyze to check.
    std::filesystem::copy_file("/bin/true", program);
    ScopedEnv root("RAVENQUILL_ROOT", oddRoot.c_str());
    FileFolders folders(base);
    // A quoted program path followed by the argument -x.
    ServiceRecord record = sampleRecord(u"\"" + toWide(program) + u"\" -x");
    ASSERT_EQ(writeServiceFiles(record, "org.ravenquill.Ravenhost"), ERROR_SUCCESS);
    const std::string unit = serviceFiles(u"Ravenhost", "org.ravenquill.Ravenhost").unit;
    // systemd-analyze verify reads the unit as systemd would. It must exit 0 and print nothing,
    // not even a warning.
    const PeerResult verify = runPeer("systemd-analyze verify '" + unit + "'");
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << readText(unit);
    // In the written unit each % is doubled and $HOME stays as written, and the argument gets
    // quotes of its own.
    EXPECT_NE(readText(unit).find("ExecStart=\"" + base.path() + "/odd dir 50%% $HOME/ravenhost\" \"-x\"\n"),
              std::string::npos);
    // Inside the quoted Environment assignment, the root's backslash is doubled and its quotes are
    // escaped as well.
    EXPECT_NE(readText(unit).find("Environment=\"RAVENQUILL_ROOT=" + base.path() + "/root 50%% $HOME \\\\ \\\"q\\\"\"\n"),
              std::string::npos);

    // systemd takes no backslash in a program's name: refused, nothing written.
    record.imagePath = u"\"" + toWide(base / "a\\b") + u"\"";
    // The files are cleared first, so the check below shows that the refused write made no unit.
    removeServiceFiles(u"Ravenhost", "org.ravenquill.Ravenhost");
    EXPECT_EQ(writeServiceFiles(record, "org.ravenquill.Ravenhost"), ERROR_BAD_PATHNAME);
    EXPECT_FALSE(std::filesystem::exists(unit));
}

// Receives what a service sends to its NOTIFY_SOCKET.
class NotifyListener {
public:
    // A datagram socket at an abstract address, the kind NOTIFY_SOCKET names with a leading @.
    NotifyListener()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        name_ = "@rqscmtest-" + std::to_string(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name: nothing to clean up.
        std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
        // The length counts the @ as that zero byte and adds no terminator, so the bound name is
        // exactly the one the service is given.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + name_.size()));
        // receive gives up after 10 seconds, so a message that never comes fails the check instead
        // of hanging the test.
        timeval wait{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifyListener() { close(fd_); }
    const std::string& name() const { return name_; }
    std::string receive()
    {
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // Empty on timeout or error.
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

private:
    int fd_ = -1;
    std::string name_;
};

TEST(ServiceDispatcher, NeedsTheManagerAndTheMarker)
{
    bool ran = false;
    const auto serviceMain = [&](ServiceControl&) {
        ran = true;
        return LONG(0);
    };
    {
        ScopedEnv socket("NOTIFY_SOCKET", nullptr);
        ScopedEnv marker("RAVENQUILL_SERVICE", "Ravenhost");
        // The marker alone, with no NOTIFY_SOCKET, is not enough: the dispatcher fails to connect
        // and runs nothing.
        EXPECT_EQ(runServiceDispatcher(u"Ravenhost", serviceMain, {}), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    {
        // A manager, but of another service (a shell inside some unit).
        ScopedEnv socket("NOTIFY_SOCKET", "@elsewhere");
        ScopedEnv marker("RAVENQUILL_SERVICE", nullptr);
        EXPECT_EQ(runServiceDispatcher(u"Ravenhost", serviceMain, {}), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    // Neither call ran serviceMain.
    EXPECT_FALSE(ran);
}

TEST(ServiceDispatcher, ReportsReadyAndStoppingAndStopsOnSigterm)
{
    NotifyListener manager;
    ScopedEnv socket("NOTIFY_SOCKET", manager.name().c_str());
    // The marker differs from the service name only in case and is still accepted.
    ScopedEnv marker("RAVENQUILL_SERVICE", "ravenhost");
    std::atomic<bool> stop{false};
    // The manager side waits for READY=1, which reportRunning sends, then sends SIGTERM to this
    // process. The dispatcher is then expected to call the stop callback and report STOPPING=1.
    std::thread managerSide([&] {
        EXPECT_EQ(manager.receive(), "READY=1");
        kill(getpid(), SIGTERM);
        EXPECT_EQ(manager.receive(), "STOPPING=1");
    });
    const LONG rc = runServiceDispatcher(
        u"Ravenhost",
        [&](ServiceControl& control) {
            control.reportRunning();
            // Blocks until the stop callback sets the flag; the service then returns 7, which
            // becomes the dispatcher's result.
            stop.wait(false);
            return LONG(7);
        },
        [&] {
            // notify_all is what wakes the wait in the service function; storing the flag alone
            // would leave it blocked.
            stop = true;
            stop.notify_all();
        });
    // Joined first, so both messages are checked before rc and the signal state are examined.
    managerSide.join();
    EXPECT_EQ(rc, 7);
    // The default action is back once the dispatcher returns.
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

} // namespace
