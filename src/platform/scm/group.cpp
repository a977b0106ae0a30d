// The group whose members may call the service on the system bus, and the account web-service
// conversions run as. The installer creates both as system entries with the machine's own tools
// (groupadd, useradd), so the account databases stay as the administrator's tools expect them,
// whatever they are kept in.
#include "base/caller.h"
#include "base/diag.h"
#include "base/text.h"
#include "platform/scm/scm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kDefaultServiceGroup = "ravenquill";
constexpr const char* kDefaultWebAccount = "ravenquill-web";

// groupadd's exit statuses: the group files could not be changed (1, 10: not root, or locked) and
// the name is taken (9: another installer was quicker).
constexpr int kGroupaddCannotUpdate = 10;
constexpr int kGroupaddCannotUpdatePasswd = 1;
constexpr int kGroupaddNameTaken = 9;
// useradd's: the password or group files could not be changed (1, 10) and the name is taken (9).
constexpr int kUseraddCannotUpdatePasswd = 1;
constexpr int kUseraddCannotUpdateGroup = 10;
constexpr int kUseraddNameTaken = 9;

bool groupExists(const std::string& name)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    int rc;
    while ((rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (size_t(1) << 22))
        buffer.resize(buffer.size() * 2);
    return rc == 0 && found;
}

bool executableFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The password database's entry of `name`: its uid, gid and home folder.
bool accountEntry(const std::string& name, uid_t& uid, gid_t& gid, std::string& home)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int rc;
    while ((rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (size_t(1) << 22))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    home = found->pw_dir ? found->pw_dir : "";
    return true;
}

// An account tool (groupadd, useradd) from PATH, else from /usr/sbin (a root shell's PATH often
// lacks it). Relative folders of PATH are passed over: the installer runs as root, and the current
// folder is nobody's to trust.
std::string findAccountTool(const std::string& tool)
{
    if (const char* path = std::getenv("PATH")) {
        const std::string folders(path);
        size_t start = 0;
        while (start <= folders.size()) {
            const size_t end = std::min(folders.find(':', start), folders.size());
            const std::string folder = folders.substr(start, end - start);
            if (!folder.empty() && folder[0] == '/' && executableFile(folder + "/" + tool))
                return folder + "/" + tool;
            start = end + 1;
        }
    }
    return executableFile("/usr/sbin/" + tool) ? "/usr/sbin/" + tool : std::string();
}

// Runs the program to its end: its exit status (128 + the signal that ended it) and what it said,
// or -1 with errno set when it could not be started.
int runCapturing(const std::vector<std::string>& argv, std::string& output)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        errno = rc;
        return -1;
    }
    char buffer[512];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A line or two is all it says; more would only flood the diagnostics line.
        if (output.size() < 1024)
            output.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the tool said, on one line.
std::string oneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

LONG groupFailure(LONG code, const std::string& group, const std::string& why)
{
    outputDebugString(formatString("Service group \"%s\" could not be created: %s", group.c_str(), why.c_str()));
    return code;
}

LONG accountFailure(LONG code, const std::string& account, const std::string& why)
{
    outputDebugString(formatString("Web-service account \"%s\" could not be created: %s", account.c_str(), why.c_str()));
    return code;
}

// The home folder the installer gives the account: made here, the account's own and closed to
// everyone else (its registry hive, spool and web-service folder lie below it). One that exists
// already must be the account's folder; a link or another user's folder is not taken over.
LONG ensureAccountHome(const std::string& account, const std::string& home, uid_t uid, gid_t gid)
{
    const bool made = mkdir(home.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        const int error = errno;
        return accountFailure(LONG(win32FromErrno(error)), account,
                              "cannot make its home folder " + home + ": " + std::strerror(error));
    }
    const int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return accountFailure(ERROR_ACCESS_DENIED, account,
                              "its home " + home + " is no folder of its own: " + std::strerror(error));
    }
    bool ok = info.st_uid == uid;
    if (made)
        ok = fchown(fd, uid, gid) == 0 && fchmod(fd, 0700) == 0;
    close(fd);
    if (!ok)
        return accountFailure(ERROR_ACCESS_DENIED, account,
                              "its home folder " + home + " exists and belongs to someone else");
    return ERROR_SUCCESS;
}

} // namespace

std::string serviceGroupName()
{
    const char* value = std::getenv(kServiceGroupVariable);
    return value && *value ? std::string(value) : std::string(kDefaultServiceGroup);
}

bool validGroupName(std::string_view name)
{
    // The portable rule groupadd applies everywhere: [a-z_][a-z0-9_-]*[$]?, at most 32 characters.
    if (name.empty() || name.size() > 32)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || (c == '$' && i + 1 == name.size());
        if (!letter && (i == 0 || !other))
            return false;
    }
    return true;
}

LONG ensureServiceGroup(std::string_view name)
{
    const std::string group(name);
    if (!validGroupName(group))
        return groupFailure(ERROR_INVALID_ACCOUNT_NAME, group, "not a valid group name");
    if (groupExists(group))
        return ERROR_SUCCESS;
    const std::string groupadd = findAccountTool("groupadd");
    if (groupadd.empty())
        return groupFailure(ERROR_FILE_NOT_FOUND, group, "groupadd was found neither on PATH nor in /usr/sbin");
    std::string said;
    const int status = runCapturing({groupadd, "--system", group}, said);
    if (status < 0) {
        const int error = errno;
        return groupFailure(LONG(win32FromErrno(error)), group, "cannot run " + groupadd + ": " + std::strerror(error));
    }
    if ((status == 0 || status == kGroupaddNameTaken) && groupExists(group))
        return ERROR_SUCCESS;
    const std::string why = formatString("%s --system %s ended with exit status %d: %s", groupadd.c_str(),
                                         group.c_str(), status, oneLine(said).c_str());
    if (status == kGroupaddCannotUpdate || status == kGroupaddCannotUpdatePasswd)
        return groupFailure(ERROR_ACCESS_DENIED, group, why);
    return groupFailure(ERROR_NO_SUCH_GROUP, group, why);
}

std::string webAccountName()
{
    const char* value = std::getenv(kWebAccountVariable);
    return value && *value ? std::string(value) : std::string(kDefaultWebAccount);
}

std::string webAccountHome(std::string_view name)
{
    return "/var/lib/" + std::string(name);
}

LONG ensureWebAccount(std::string_view name)
{
    const std::string account(name);
    // useradd takes the same names as groupadd.
    if (!validGroupName(account))
        return accountFailure(ERROR_INVALID_ACCOUNT_NAME, account, "not a valid account name");
    const std::string ourHome = webAccountHome(account);
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    if (!accountEntry(account, uid, gid, home)) {
        const std::string useradd = findAccountTool("useradd");
        if (useradd.empty())
            return accountFailure(ERROR_FILE_NOT_FOUND, account, "useradd was found neither on PATH nor in /usr/sbin");
        // A system account with a group of its own, its home under /var/lib (made below, without the
        // skeleton files of a person's home), and no shell anyone could log in with.
        const std::vector<std::string> argv{useradd, "--system", "--user-group", "--no-create-home",
                                            "--home-dir", ourHome, "--shell", "/usr/sbin/nologin",
                                            "--comment", "Ravenquill web-service conversions", account};
        std::string said;
        const int status = runCapturing(argv, said);
        if (status < 0) {
            const int error = errno;
            return accountFailure(LONG(win32FromErrno(error)), account,
                                  "cannot run " + useradd + ": " + std::strerror(error));
        }
        if ((status != 0 && status != kUseraddNameTaken) || !accountEntry(account, uid, gid, home)) {
            const std::string why = formatString("%s --system %s ended with exit status %d: %s", useradd.c_str(),
                                                 account.c_str(), status, oneLine(said).c_str());
            if (status == kUseraddCannotUpdatePasswd || status == kUseraddCannotUpdateGroup)
                return accountFailure(ERROR_ACCESS_DENIED, account, why);
            return accountFailure(ERROR_NO_SUCH_USER, account, why);
        }
    }
    // The whole point of the account is not to be root.
    if (uid == 0)
        return accountFailure(ERROR_INVALID_ACCOUNT_NAME, account, "it is a root account");
    // A home the administrator gave an account of their own making is theirs to look after.
    if (home == ourHome)
        return ensureAccountHome(account, home, uid, gid);
    return ERROR_SUCCESS;
}

std::shared_ptr<const CallerIdentity> lookUpWebAccount(std::string_view name)
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    if (!validGroupName(name) || !accountEntry(std::string(name), uid, gid, home) || uid == 0)
        return nullptr;
    return lookUpCaller(uid);
}
