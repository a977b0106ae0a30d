// A parent for the parent-death tests: starts PROGRAM ARGS... with a parent-death signal (SIGKILL),
// writes the child's pid and a line feed to PIDFILE, then waits for the test to kill it (ending by
// itself after 60 s). With RQ_SPAWN_HELPER_UID set, the child runs as that account (uid, gid and
// group alike).
//   rq_spawn_helper PIDFILE PROGRAM ARGS...
// With --as-caller UID first, the helper's first start is made from a thread that acts for the
// (made-up) account UID, which is also the first start the helper makes: the child reports what it
// runs as, and the helper ends with the child's exit code.
#include "base/caller.h"
#include "platform/process/process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

int startAsCaller(uid_t uid, const std::vector<std::string>& argv)
{
    auto caller = std::make_shared<CallerIdentity>();
    caller->uid = uid;
    caller->gid = gid_t(uid);
    caller->groups = {gid_t(uid)};
    caller->name = "rqcaller";
    caller->home = "/nonexistent";
    ActAsCaller scope(caller);
    if (!scope.ok())
        return 3;
    ProcessStart start;
    start.parentDeathSignal = SIGKILL;
    PROCESS_INFORMATION info;
    if (!createProcess(argv, start, &info))
        return 1;
    DWORD code = 0;
    waitForProcess(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, &code);
    CloseProcessHandle(info.hProcess);
    return int(code);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--as-caller")
        return startAsCaller(uid_t(std::atol(argv[2])), std::vector<std::string>(argv + 3, argv + argc));
    if (argc < 3)
        return 2;
    ProcessStart start;
    start.parentDeathSignal = SIGKILL;
    if (const char* uid = std::getenv("RQ_SPAWN_HELPER_UID"); uid && *uid) {
        const auto id = uid_t(std::atol(uid));
        start.account = ProcessAccount{id, gid_t(id), {gid_t(id)}, {}, {}};
    }
    PROCESS_INFORMATION info;
    if (!createProcess(std::vector<std::string>(argv + 2, argv + argc), start, &info))
        return 1;
    const std::string temp = std::string(argv[1]) + ".tmp";
    if (FILE* out = std::fopen(temp.c_str(), "w")) {
        std::fprintf(out, "%u\n", unsigned(info.dwProcessId));
        std::fclose(out);
        std::rename(temp.c_str(), argv[1]);
    }
    sleep(60);
    terminateProcessGroup(info.hProcess, 1);
    CloseProcessHandle(info.hProcess);
    return 0;
}
