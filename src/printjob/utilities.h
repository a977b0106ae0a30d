// Small utilities both programs use throughout: the error log kept in the process's last-error
// text, debugger output, running a process, killing a process by image name, a suffix test and
// the test for web input.
#pragma once

#include "base/text.h"
#include "platform/wintypes.h"
#include "printjob/limits.h"

#include <string>
#include <string_view>
#include <vector>

// A copy of the process's last-error text: what the latest debugLog (or logError) wrote, on any
// thread. Ravenhost hands it out as the error message of its automation objects.
std::string lastErrorTextCopy();

// "Error: <source> line <line> - <message>" and, when the thread's last error is set,
// ". Sys Error: <system text>", through debugLog. The source is the base name of sourcePath.
void logError(const char* sourcePath, int line, std::u16string_view message);

// printf into the last-error text (replacing it) and to the debugger output.
void debugLog(const char* format, ...) RQ_PRINTF(1, 2);

// While it lives, keeps what the calling thread itself writes to the last-error text: the text of a
// call's own failure, whatever other threads write to the shared text meanwhile. Captures may nest;
// each sees every text written during its life.
class ErrorTextCapture {
public:
    ErrorTextCapture() noexcept;
    ~ErrorTextCapture();
    ErrorTextCapture(const ErrorTextCapture&) = delete;
    ErrorTextCapture& operator=(const ErrorTextCapture&) = delete;

    // The latest text this thread wrote since the capture began; empty when none.
    const std::string& text() const noexcept { return text_; }

private:
    friend void debugLog(const char* format, ...);
    std::string text_;
    ErrorTextCapture* outer_;
};

// printf to the debugger output, followed by the system text of the thread's last error. Text longer
// than 499 UTF-16 units is not written at all.
void debugLogW(const char* format, ...) RQ_PRINTF(1, 2);

// The system text of the thread's last error in a message box (which never blocks here).
void showLastErrorBox(std::u16string_view caption, UINT boxType);

// The platform id (2: Windows NT) and the version the system presents itself as.
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
DWORD getPlatformId(DWORD* major, DWORD* minor);

// Starts a Windows command line (searched in PATH as CreateProcess does) in `directory` (null: ours),
// detached. With `wait` it waits for the end and stores the exit code in *exitCode when given.
// `showCommand` is accepted for the callers' sake; there are no windows here. False when the process
// cannot start, after a debugger line "CreateProcess failed [<code>].  Cmd Line : <command line>".
bool runProcess(std::u16string_view commandLine, const char16_t* directory, bool wait, DWORD* exitCode,
                int showCommand);
// The same for a program and its arguments as they are: no command line is formed and split again, so
// no character of a path (a quote, say) changes what runs.
bool runProgram(const std::vector<std::u16string>& argv, const char16_t* directory, bool wait, DWORD* exitCode);

// Result codes of killProcessByName.
namespace killcode {
constexpr int Terminated = 0;
constexpr int TerminateFailed = 602;
constexpr int NoSuchProcess = 603;
constexpr int OpenFailed = 604;
constexpr int BadName = 632;
} // namespace killcode

// Ends the first of our running processes whose image name is `imageName` (case ignored, a trailing
// ".exe" ignored on either side). A name that is empty or 260 UTF-16 units or longer is refused.
int killProcessByName(std::u16string_view imageName);

// Whether `text` begins with `prefix` without regard to case, as equalsNoCase compares.
bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix);
// Whether `text` ends with `suffix` without regard to case (ASCII and Latin-1 letters). An empty
// suffix is at the end of every text.
bool endsWithNoCase(std::u16string_view text, std::u16string_view suffix);
bool endsWithNoCase(std::string_view text, std::string_view suffix);

// Whether `input` is web input: a URL of the http, https, ftp or file scheme (only a text longer than
// seven characters can name one), or an .htm/.html file. Such input takes the browser's way and the
// page-setup values.
bool isWebInput(std::u16string_view input);
