// One scratch folder for the life of a fuzz or replay process, removed at its end (an abort leaves it,
// with the files that show what went wrong).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string& fuzzScratchFolder()
{
    struct Folder {
        std::string path;
        Folder()
        {
            std::string t = std::filesystem::temp_directory_path().string() + "/rq-fuzz-XXXXXX";
            if (!mkdtemp(t.data()))
                std::abort();
            path = t;
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}
