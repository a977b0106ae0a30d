// Replays the files of a corpus folder through a harness, each as an exact-size copy so that a read
// past its end is caught, as with the fuzzer's own buffers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// Returns how many files were replayed; files whose extension is in `skip` are left out.
inline int replayFolder(const std::filesystem::path& folder,
                        const std::function<void(const uint8_t*, size_t)>& harness,
                        const std::vector<std::string>& skip = {})
{
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file() ||
            std::find(skip.begin(), skip.end(), entry.path().extension().string()) != skip.end())
            continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        const auto exact = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        SCOPED_TRACE(entry.path().string());
        harness(exact.get(), bytes.size());
        ++files;
    }
    return files;
}
