/*
 * Describes processes by reading /proc: state, real uid and program path from status and the exe
 * link, and parent, process group and session from stat. findProcessesByName scans every numeric
 * /proc entry for living processes of one owner whose program's base name matches, with ".exe"
 * ignored on both sides. killProcessesByName pins each match with a pidfd, checks it again, then
 * sends SIGKILL. processGroupMembers, processSessionMembers and sessionOf feed the group and
 * session termination loops, which rescan until nothing is left.
 */
#include "platform/process/procscan.h"

#include "base/ex.h"
#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include "platform/process/pidfd.h"
#include <unistd.h>

namespace {

// How long, in milliseconds, killProcessesByName waits for a killed process's pidfd to become
// readable; one still alive after that has already been counted as killed.
constexpr int killWaitMs = 2000;

// Drops a trailing ".exe" in any case only when something precedes it: "a.EXE" gives "a", while
// ".exe" alone stays, so this step never empties a name.
std::string_view withoutExe(std::string_view name)
{
    constexpr std::string_view exe = ".exe";
    if (name.size() > exe.size() && equalsNoCase(name.substr(name.size() - exe.size()), exe))
        name.remove_suffix(exe.size());
    return name;
}

std::string readLink(const std::string& path)
{
    std::string target(4096, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    // A result that fills the whole 4096-byte buffer may have been cut, so it is treated like a
    // failed readlink: the path comes back empty.
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return {};
    target.resize(static_cast<size_t>(length));
    // A running program whose file was replaced or removed still counts under its name.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted))
        target.resize(target.size() - deleted.size());
    return target;
}

} // namespace

bool readProcessEntry(pid_t pid, ProcessEntry& entry)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    if (!status)
        return false;
    bool haveState = false;
    bool haveUid = false;
    std::string line;
    // Stops reading once both the State and Uid lines are found; a file lacking either makes the
    // entry unreadable.
    while ((!haveState || !haveUid) && std::getline(status, line)) {
        if (line.starts_with("State:")) {
            const size_t at = line.find_first_not_of(" \t", 6);
            // A State line with nothing after the blanks counts as a zombie, as do states Z, X and
            // x.
            entry.zombie = at == std::string::npos || line[at] == 'Z' || line[at] == 'X' || line[at] == 'x';
            haveState = true;
        } else if (line.starts_with("Uid:")) {
            // Takes only the first number after "Uid:", the real uid; the ids that follow are
            // ignored.
            entry.realUid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
            haveUid = true;
        }
    }
    if (!haveState || !haveUid)
        return false;
    entry.pid = pid;
    // An unreadable exe link still yields true with an empty imagePath, which imageNameMatches
    // never accepts.
    entry.imagePath = readLink(folder + "/exe");
    return true;
}

bool imageNameMatches(std::string_view imagePath, std::u16string_view imageName)
{
    const std::string wanted = toNarrow(imageName);
    const std::string_view name = withoutExe(baseName(imagePath));
    // Case-insensitive, with ".exe" dropped from both sides: wanted "Tool.EXE" and path
    // /usr/bin/tool give "Tool" and "tool", a match.
    return !name.empty() && equalsNoCase(name, withoutExe(wanted));
}

std::vector<pid_t> findProcessesByName(std::u16string_view imageName, uid_t owner)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) {
        setLastError(win32FromErrno(errno));
        return found;
    }
    const pid_t self = getpid();
    while (const dirent* item = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        // Non-numeric entries such as "self" leave end on a letter and are skipped; our own pid is
        // never reported.
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        ProcessEntry entry;
        if (!readProcessEntry(static_cast<pid_t>(pid), entry) || entry.zombie || entry.realUid != owner)
            continue;
        if (imageNameMatches(entry.imagePath, imageName))
            found.push_back(entry.pid);
    }
    closedir(proc);
    return found;
}

namespace {

struct StatFields {
    pid_t pid = 0;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// The fields of /proc/<name>/stat that follow the command name, which may itself hold ")".
bool readStatFields(const char* name, StatFields& fields)
{
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name sits in parentheses and may itself hold ")", so parsing starts after the
    // last one: "12 (a) b) S 1 12 12" gives state S, parent 1, group 12, session 12.
    const size_t close = line.rfind(')');
    return close != std::string::npos
           && std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &fields.state, &fields.parent, &fields.group,
                          &fields.session)
                  == 4;
}

// Calls `visit` with the state, parent, process group and session of every process.
template <typename Visit>
void scanProcesses(Visit visit)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    while (const dirent* item = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        StatFields fields;
        fields.pid = static_cast<pid_t>(pid);
        // A process that ended between readdir and this read has no stat file left and is skipped.
        if (readStatFields(item->d_name, fields))
            visit(fields);
    }
    closedir(proc);
}

bool isZombieState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

} // namespace

std::vector<pid_t> processGroupMembers(pid_t group)
{
    std::vector<pid_t> members;
    scanProcesses([&](const StatFields& fields) {
        if (fields.group == group)
            members.push_back(fields.pid);
    });
    return members;
}

std::vector<SessionMember> processSessionMembers(pid_t session)
{
    std::vector<SessionMember> members;
    scanProcesses([&](const StatFields& fields) {
        if (fields.session == session)
            members.push_back({fields.pid, fields.parent, isZombieState(fields.state)});
    });
    return members;
}

pid_t sessionOf(pid_t pid)
{
    StatFields fields;
    // -1 when the stat file cannot be read, a value no real session id takes.
    return readStatFields(std::to_string(pid).c_str(), fields) ? fields.session : -1;
}

bool processGone(pid_t pid)
{
    ProcessEntry entry;
    return pid <= 0 || !readProcessEntry(pid, entry) || entry.zombie;
}

std::vector<pid_t> findProcessesByName(std::u16string_view imageName)
{
    return findProcessesByName(imageName, getuid());
}

KillOutcome killProcessesByName(std::u16string_view imageName, bool all)
{
    KillOutcome outcome;
    // An empty name could match nothing anyway; rejecting it here reports ERROR_INVALID_PARAMETER
    // instead of ERROR_FILE_NOT_FOUND.
    if (imageName.empty()) {
        setLastError(winerr::InvalidParameter);
        return outcome;
    }
    const uid_t owner = getuid();
    uint32_t failure = winerr::Success;
    for (pid_t pid : findProcessesByName(imageName, owner)) {
        // Pin the process, then look again: the pid may have been reused since the scan.
        const int pidfd = openPidfd(pid);
        if (pidfd < 0)
            continue;
        ProcessEntry entry;
        if (readProcessEntry(pid, entry) && !entry.zombie && entry.realUid == owner
            && imageNameMatches(entry.imagePath, imageName)) {
            ++outcome.matched;
            if (signalPidfd(pidfd, SIGKILL) == 0) {
                ++outcome.killed;
                // SIGKILL lands asynchronously; wait until it has, so that the next scan never
                // counts this process again.
                pollfd ended{pidfd, POLLIN, 0};
                while (poll(&ended, 1, killWaitMs) < 0 && errno == EINTR) {
                }
            } else
                failure = win32FromErrno(errno);
        }
        close(pidfd);
        // Without `all`, stops after the first process actually signalled; a match whose signal
        // failed does not stop the loop.
        if (outcome.killed > 0 && !all)
            break;
    }
    // The last error is set only on failure: ERROR_FILE_NOT_FOUND when nothing matched, else the
    // error of the last failed signal; when every match was killed it stays as it was.
    if (outcome.matched == 0)
        setLastError(winerr::FileNotFound);
    else if (outcome.killed < outcome.matched)
        setLastError(failure);
    return outcome;
}
