// A parent for the parent-death tests: starts PROGRAM ARGS... with a parent-death signal (SIGKILL),
// writes the child's pid and a line feed to PIDFILE, then waits for the test to kill it (ending by
// itself after 60 s).
#include "platform/process/process.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    ProcessStart start;
    start.parentDeathSignal = SIGKILL;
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
