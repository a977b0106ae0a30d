// Programs started under a Windows-style image name, for the tests that find and kill processes by
// that name.
#pragma once

#include "platform/process/process.h"
#include "platform/process/testfolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// A copy of `original` in `folder` named `imageName`, started with `args`.
inline ProcessHandle startImageCopy(const TestFolder& folder, const char* original, const std::string& imageName,
                                    std::vector<std::string> args)
{
    const std::string image = folder / imageName;
    std::filesystem::copy_file(original, image);
    args.insert(args.begin(), image);
    PROCESS_INFORMATION info;
    EXPECT_TRUE(createProcess(args, {}, &info));
    return ProcessHandle(info.hProcess);
}
