// A test's own diagnostics file (RAVENQUILL_DIAG) and the texts written to it.
#pragma once

#include "platform/process/testfolder.h"

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

class DiagFile {
public:
    explicit DiagFile(const TestFolder& folder) : path_(folder / "diag.log"), env_("RAVENQUILL_DIAG", path_.c_str()) {}

    // The texts of this process's lines of `kind` ("debug", "box"), without "<pid> <kind> ".
    std::vector<std::string> lines(const std::string& kind = "debug") const
    {
        const std::string prefix = std::to_string(getpid()) + " " + kind + " ";
        std::vector<std::string> found;
        std::istringstream in(readText(path_));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }

private:
    std::string path_;
    ScopedEnv env_;
};
