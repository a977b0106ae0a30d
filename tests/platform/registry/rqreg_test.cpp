// rqreg runs as its own process on the test's machine (it inherits RAVENQUILL_ROOT); the API checks
// what it wrote and prepares what it reads.
#include "regtest.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// status is rqreg's exit code, or -1 when popen failed or the tool did not exit normally.
struct ToolRun {
    int status;
    std::string out;
};

// Runs rqreg with the arguments (each quoted for the shell), feeding `input` to its standard input.
ToolRun rqreg(std::initializer_list<std::string> args, const std::string& input = "")
{
    // The input goes through printf '%s', so its text reaches standard input without escapes being
    // interpreted. Each argument is wrapped in single quotes, so blanks and backslashes reach
    // rqreg as written.
    std::string command = "printf '%s' '" + input + "' | " RQREG_PATH;
    for (const auto& a : args)
        command += " '" + a + "'";
    // Standard error is merged into out, so error messages are compared along with normal output.
    command += " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

using RqReg = RegistryRoot;

// Each row adds value V with the tool, then reads it back through the API under a lowercase path
// and name. Type names match without case. "258" is decimal for bytes 2,1,0,0. "one\\0two" splits
// on the two characters backslash and zero, and the list closes with a second NUL. The QWORD's 1
// lands in its fifth byte.
TEST_F(RqReg, AddWritesEachTypeTheApiReads)
{
    struct Row {
        std::string type, data;
        DWORD expectedType;
        std::vector<BYTE> expected;
    } rows[] = {
        {"REG_SZ", "Raven PDF", REG_SZ, szBytes(u"Raven PDF")},
        {"REG_EXPAND_SZ", "%HOME%\\x", REG_EXPAND_SZ, szBytes(u"%HOME%\\x")},
        {"REG_MULTI_SZ", "one\\0two", REG_MULTI_SZ, bytesOf(std::u16string_view(u"one\0two\0\0", 9))},
        {"REG_DWORD", "0x2a", REG_DWORD, {42, 0, 0, 0}},
        {"reg_dword", "258", REG_DWORD, {2, 1, 0, 0}},
        {"REG_BINARY", "00ff10", REG_BINARY, {0, 255, 16}},
        {"REG_QWORD", "0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // /f lets each row overwrite the value the previous row left.
        ToolRun run = rqreg({"add", "HKLM\\Software\\Tool", "/v", "V", "/t", row.type, "/d", row.data, "/f"});
        EXPECT_EQ(run.status, 0) << run.out;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\tool", 0, KEY_READ, &key), ERROR_SUCCESS);
        Queried q = queryValue(key, u"v");
        EXPECT_EQ(q.type, row.expectedType);
        EXPECT_EQ(q.data, row.expected);
        RegCloseKey(key);
    }
    // Text that is no number for a REG_DWORD, and an unknown root, both end with status 1.
    EXPECT_EQ(rqreg({"add", "HKLM\\Software\\Tool", "/v", "V", "/t", "REG_DWORD", "/d", "nope", "/f"}).status, 1);
    EXPECT_EQ(rqreg({"add", "HKXX\\Software", "/f"}).status, 1);
    // Adding a key alone, without /f, needs no answer; the touchKey below shows the key was made.
    EXPECT_EQ(rqreg({"add", "HKCU\\Software\\KeyOnly"}).status, 0);
    EXPECT_EQ(touchKey(HKEY_CURRENT_USER, u"Software\\KeyOnly"), REG_OPENED_EXISTING_KEY);
}

TEST_F(RqReg, QueryShowsValuesAndSubkeys)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Ravenquill", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"Printer", REG_SZ, szBytes(u"Raven PDF")), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"Timeout", REG_DWORD, {0x10, 0x27, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"", REG_SZ, szBytes(u"dflt")), ERROR_SUCCESS);
    ASSERT_EQ(touchKey(key, u"Sub"), REG_CREATED_NEW_KEY);
    RegCloseKey(key);

    ToolRun run = rqreg({"query", "HKCU\\Software\\Ravenquill"});
    EXPECT_EQ(run.status, 0);
    // The expected layout starts with a blank line and the key with its root spelled out. Each
    // value is indented four spaces, with name, type and data four spaces apart. The empty name
    // shows as (Default), and the DWORD bytes 10 27 show as 0x2710. Each subkey's full path
    // follows after a blank line.
    EXPECT_EQ(run.out, "\nHKEY_CURRENT_USER\\Software\\Ravenquill\n"
                       "    Printer    REG_SZ    Raven PDF\n"
                       "    Timeout    REG_DWORD    0x2710\n"
                       "    (Default)    REG_SZ    dflt\n"
                       "\n"
                       "HKEY_CURRENT_USER\\Software\\Ravenquill\\Sub\n");
    // The root may be written long and in any case, and the value's name is printed as the caller
    // spelled it.
    run = rqreg({"query", "hkey_current_user\\software\\RAVENQUILL", "/v", "timeout"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("    timeout    REG_DWORD    0x2710\n"), std::string::npos) << run.out;
    run = rqreg({"query", "HKCU\\Software\\Ravenquill", "/v", "Missing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("unable to find"), std::string::npos);
    // Nothing was created under HKLM here, so the key is missing.
    EXPECT_EQ(rqreg({"query", "HKLM\\Software\\Ravenquill"}).status, 1);
}

TEST_F(RqReg, DeleteAsksUnlessForced)
{
    ASSERT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Deep"), REG_CREATED_NEW_KEY);
    // Keep lives on the HKLM root itself, for the /v deletions at the end.
    ASSERT_EQ(setValue(HKEY_LOCAL_MACHINE, u"Keep", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    // Without /f the tool asks on standard input; "n" cancels with status 1 and leaves the key and
    // its subkey.
    ToolRun run = rqreg({"delete", "HKLM\\Software\\Gone"}, "n\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("canceled"), std::string::npos);
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Deep"), REG_OPENED_EXISTING_KEY);

    EXPECT_EQ(rqreg({"delete", "HKLM\\Software\\Gone"}, "yes\n").status, 0);
    // Being created new again shows that "yes" removed Gone together with its subkey Deep.
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Deep"), REG_CREATED_NEW_KEY);
    EXPECT_EQ(rqreg({"delete", "HKLM\\Software\\Gone", "/f"}).status, 0);
    EXPECT_EQ(rqreg({"delete", "HKLM\\Software\\Gone", "/f"}).status, 1) << "already gone";

    // The value name matches without case, and a second deletion finds nothing and fails.
    EXPECT_EQ(rqreg({"delete", "HKLM", "/v", "keep", "/f"}).status, 0);
    EXPECT_EQ(queryValue(HKEY_LOCAL_MACHINE, u"Keep").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(rqreg({"delete", "HKLM", "/v", "keep", "/f"}).status, 1);
}

TEST_F(RqReg, EveryFailureNamesItsCause)
{
    // A failure other than a missing key or a denied access shows the system's text and the code.
    ToolRun run = rqreg({"query", "HKLM\\Software\\\\Twice"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ERROR: The specified path is invalid. (161)\n");
    run = rqreg({"add", "HKCU\\\\Software", "/f"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ERROR: The specified path is invalid. (161)\n");
}

TEST_F(RqReg, ExportWritesARegFile)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ex", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"", REG_SZ, szBytes(u"dflt")), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"Quote\"d", REG_SZ, szBytes(u"C:\\dir \"x\" é")), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"N", REG_DWORD, {0x10, 0x27, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"B", REG_BINARY, {0, 0xab}), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"M", REG_MULTI_SZ, bytesOf(std::u16string_view(u"a\0\0", 3))), ERROR_SUCCESS);
    ASSERT_EQ(touchKey(key, u"Child"), REG_CREATED_NEW_KEY);
    RegCloseKey(key);

    std::string file = root_ + "/out.reg";
    ASSERT_EQ(rqreg({"export", "HKLM\\Software\\Ex", file}).status, 0);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Quotes and backslashes in names and data gain a backslash, while é stays as it is, and the
    // empty name is written as @. The DWORD takes eight hex digits and binary is comma-separated
    // hex. The multi-string is hex(7) of its UTF-16 bytes: 61,00 for a, 00,00 for its NUL and
    // 00,00 closing the list. The child gets an empty section of its own.
    EXPECT_EQ(text.str(), "Windows Registry Editor Version 5.00\n"
                          "\n[HKEY_LOCAL_MACHINE\\Software\\Ex]\n"
                          "@=\"dflt\"\n"
                          "\"Quote\\\"d\"=\"C:\\\\dir \\\"x\\\" é\"\n"
                          "\"N\"=dword:00002710\n"
                          "\"B\"=hex:00,ab\n"
                          "\"M\"=hex(7):61,00,00,00,00,00\n"
                          "\n[HKEY_LOCAL_MACHINE\\Software\\Ex\\Child]\n"
                          "\n");
    // The file now exists, so the tool asks before overwriting, and "n" ends with status 1.
    EXPECT_EQ(rqreg({"export", "HKLM\\Software\\Ex", file}, "n\n").status, 1) << "asks before overwriting";
    // /y answers in advance, yet a missing key still fails.
    EXPECT_EQ(rqreg({"export", "HKLM\\Software\\Missing", root_ + "/none.reg", "/y"}).status, 1);
}

} // namespace
