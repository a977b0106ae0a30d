// The commands of rqreg over the registry functions.
#pragma once

#include <optional>
#include <string>

struct RegCommand {
    std::string verb; // query, add, delete, export
    std::string key;  // HKLM\Software\...
    std::optional<std::string> valueName; // "" for the default value (/ve)
    std::optional<std::string> type;
    std::optional<std::string> data;
    std::string separator = "\\0";
    std::string file;
    bool allValues = false;
    bool recursive = false;
    bool force = false;
};

// Runs the command, writing as reg.exe does to standard output and errors to standard error; returns
// the exit status.
int runRegCommand(const RegCommand& cmd);
