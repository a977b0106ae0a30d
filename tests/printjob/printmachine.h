// A machine of a test's own for print jobs: its root, its diagnostics file, XDG folders inside it, an
// ordinary printer that is the user's default, and the product printer installed by the print command
// (driver stand-in and the viewer in the driver folder).
#pragma once

#include "base/text.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"
#include "platform/spooler/spooler.h"
#include "printjob/diagfile.h"
#include "printjob/userhive.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

inline const char16_t* const kProductKeyPath = u"Software\\Ravenquill\\Hollowel Ravenquill";

// Runs a program to its end; its exit code, or -1 when it could not start.
inline int runToEnd(const std::vector<std::string>& argv)
{
    PROCESS_INFORMATION info;
    if (!createProcess(argv, ProcessStart{}, &info))
        return -1;
    ProcessHandle process(info.hProcess);
    DWORD code = 0;
    waitForProcess(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &code);
    return int(code);
}

// Starts a program and returns at once.
inline ProcessHandle startProgram(const std::vector<std::string>& argv)
{
    PROCESS_INFORMATION info;
    if (!createProcess(argv, ProcessStart{}, &info))
        return nullptr;
    return ProcessHandle(info.hProcess);
}

inline std::optional<DWORD> userDword(const char16_t* keyPath, const char16_t* name)
{
    UserRegistryKey key = openUserRegistryKey(KEY_QUERY_VALUE, keyPath);
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (!key || RegQueryValueExW(key.key(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes)
                    != ERROR_SUCCESS || type != REG_DWORD)
        return std::nullopt;
    return value;
}

inline std::optional<std::u16string> userString(const char16_t* keyPath, const char16_t* name)
{
    UserRegistryKey key = openUserRegistryKey(KEY_QUERY_VALUE, keyPath);
    char16_t buffer[2048] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buffer - 2;
    if (!key || RegQueryValueExW(key.key(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes)
                    != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    return std::u16string(buffer);
}

inline void setUserDword(const char16_t* keyPath, const char16_t* name, DWORD value)
{
    UserRegistryKey key = openUserRegistryKey(KEY_SET_VALUE, keyPath);
    ASSERT_TRUE(key);
    RegSetValueExW(key.key(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

inline void setUserString(const char16_t* keyPath, const char16_t* name, const std::u16string& text)
{
    UserRegistryKey key = openUserRegistryKey(KEY_SET_VALUE, keyPath);
    ASSERT_TRUE(key);
    RegSetValueExW(key.key(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * 2));
}

inline std::u16string currentDefaultPrinter()
{
    WCHAR buffer[260];
    DWORD size = 260;
    return GetDefaultPrinterW(buffer, &size) ? std::u16string(buffer) : u"<none>";
}

class PrintMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrinterDefinition laser;
        laser.name = u"Office Laser";
        laser.driverName = u"Generic Laser";
        laser.port = u"LPT1:";
        ASSERT_TRUE(addPrinter(laser));
        ASSERT_EQ(runToEnd({RQPRINT_PATH, "--install"}), 0);
        ASSERT_EQ(currentDefaultPrinter(), u"Office Laser");
    }

    std::string path(const std::string& name) const { return folder_ / name; }

    // Our processes called `imageName` that run on this test's machine (tests running beside it have
    // a root of their own).
    std::vector<pid_t> machineProcesses(std::u16string_view imageName) const
    {
        const std::string root = "RAVENQUILL_ROOT=" + folder_.path();
        std::vector<pid_t> found;
        for (pid_t pid : findProcessesByName(imageName)) {
            const std::string environment = readText("/proc/" + std::to_string(pid) + "/environ");
            if (environment.starts_with(root + '\0') || environment.find('\0' + root + '\0') != std::string::npos)
                found.push_back(pid);
        }
        return found;
    }

    TestFolder folder_;
    DiagFile diag_{folder_};
    ScopedEnv data_{"XDG_DATA_HOME", (folder_ / "data").c_str()};
    ScopedEnv documents_{"XDG_DOCUMENTS_DIR", (folder_ / "Documents").c_str()};
    ScopedEnv home_{"HOME", folder_.path().c_str()};
    // The driver and viewer stand-ins' knobs start unset, whatever the caller's environment holds.
    ScopedEnv knobs_[6]{{"RQ_PDFDRIVER_DELAY_MS", nullptr},
                        {"RQ_PDFDRIVER_NO_SIGNAL", nullptr},
                        {"RQ_PDFDRIVER_NO_LASTFILE", nullptr},
                        {"RQ_PDFDRIVER_OUTPUT_DIR", nullptr},
                        {"RQ_PDFDRIVER_NO_TOKEN", nullptr},
                        {"RQ_VIEWER_DELAY_MS", nullptr}};
};
