/*
 * Installs a diagnostics sink and checks that narrow and wide debugger output, message boxes and
 * console lines each reach it tagged with their kind, while the console line also goes to standard
 * output.
 */
#include "base/diag.h"
#include "platform/process/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Console, DebuggerOutputBoxesAndConsoleReachTheChannel)
{
    std::vector<std::string> lines;
    setDiagSink([&](DiagKind kind, std::string_view text) {
        lines.push_back(std::string(diagKindName(kind)) + " " + std::string(text));
    });
    OutputDebugStringA("narrow");
    OutputDebugStringW(u"wide \u00E9");
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"Caption", MB_OK | MB_ICONERROR), IDOK);
    testing::internal::CaptureStdout();
    writeConsoleLine(u"to the console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the console\n");
    // The sink captures lines by reference, so it is cleared before lines goes out of scope.
    setDiagSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"debug narrow", "debug wide \xC3\xA9", "box Caption: text",
                                               "console to the console"}));
}
