/*
 * Keeps one process-wide last-error text beside a per-thread chain of captures. debugLog formats a
 * message, copies it into every capture open on the calling thread, replaces the shared text under
 * its mutex and writes it to the debugger output, and logError builds its line through debugLog.
 * finishStart ends both process starters: it logs a failed start, or waits for the end and reads
 * the exit code. The remaining helpers stand alone.
 */
#include "printjob/utilities.h"

#include "base/diag.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/cmdline.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"

#include <cstdarg>
#include <mutex>

namespace {

// The last-error text: one value for the whole process, the last writer wins, readers get copies.
std::mutex lastErrorTextLock;
// A function-local static, so it is built on first use; both readers and writers here go through
// lastErrorTextLock.
std::string& sharedErrorText()
{
    static std::string text;
    return text;
}

// The innermost capture of the calling thread; each links to the one it was made inside.
thread_local ErrorTextCapture* innermostCapture = nullptr;

std::string_view baseNameOf(std::string_view path)
{
    // Either separator counts: "C:\src\a.cpp" and "src/a.cpp" both give "a.cpp", and a path with
    // neither comes back whole.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}


} // namespace

ErrorTextCapture::ErrorTextCapture() noexcept
    : outer_(innermostCapture)
{
    // Pushes this capture onto the thread's chain and the destructor pops it, so captures must end
    // on the thread that made them and in reverse order of creation, as automatic objects do.
    innermostCapture = this;
}

ErrorTextCapture::~ErrorTextCapture()
{
    innermostCapture = outer_;
}

std::string lastErrorTextCopy()
{
    std::lock_guard lock(lastErrorTextLock);
    return sharedErrorText();
}

void debugLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // vformatString keeps at most 1499 bytes and never splits a character.
    std::string text = vformatString(format, args);
    va_end(args);
    // Every capture on the chain gets the text, not just the innermost, so an outer capture still
    // sees what a nested call logged; captures are written before the shared text.
    for (ErrorTextCapture* capture = innermostCapture; capture; capture = capture->outer_)
        capture->text_ = text;
    {
        std::lock_guard lock(lastErrorTextLock);
        sharedErrorText() = text;
    }
    outputDebugString(text);
}

void logError(const char* sourcePath, int line, std::u16string_view message)
{
    // The error code is taken first, before the name and message conversions run; a code of 0
    // leaves the system part out.
    const uint32_t code = getLastError();
    const std::string source(baseNameOf(std::string_view(sourcePath ? sourcePath : "")));
    const std::string text = toNarrow(message);
    if (code == 0)
        debugLog("Error: %s line %d - %s\n", source.c_str(), line, text.c_str());
    else
        debugLog("Error: %s line %d - %s. Sys Error: %s\n", source.c_str(), line, text.c_str(),
                 toNarrow(systemErrorText(code)).c_str());
}

void debugLogW(const char* format, ...)
{
    const uint32_t code = getLastError();
    va_list args;
    va_start(args, format);
    const std::string text = vformatText(format, args);
    va_end(args);
    // The wide buffer holds 500 units with the terminator.
    if (toWide(text).size() >= 500)
        return;
    // When the length check fails nothing is written, not even the system text; otherwise the
    // message and the system text go out as two separate writes.
    outputDebugString(text);
    outputDebugString(toNarrow(systemErrorText(code)));
}

void showLastErrorBox(std::u16string_view caption, UINT)
{
    diagMessageBox(toNarrow(caption), toNarrow(systemErrorText(getLastError())));
}

DWORD getPlatformId(DWORD* major, DWORD* minor)
{
    // Either pointer may be null; the minor version is always reported as 0.
    if (major)
        *major = static_cast<DWORD>(osMajorVersion());
    if (minor)
        *minor = 0;
    return VER_PLATFORM_WIN32_NT;
}

namespace {

// The rest of a start: the failure line, or the wait for the end and its exit code.
bool finishStart(BOOL started, const PROCESS_INFORMATION& info, std::u16string_view commandLine, bool wait,
                 DWORD* exitCode)
{
    if (!started) {
        outputDebugString(formatText("CreateProcess failed [%d].  Cmd Line : %s\n", static_cast<int>(getLastError()),
                                     toNarrow(commandLine).c_str()));
        // A failed start returns at once, with no wait, and *exitCode is left untouched.
        return false;
    }
    ProcessHandle process(info.hProcess);
    if (wait) {
        waitForProcess(process.get(), INFINITE);
        if (exitCode)
            GetExitCodeProcess(process.get(), exitCode);
    }
    return true;
}

} // namespace

bool runProcess(std::u16string_view commandLine, const char16_t* directory, bool wait, DWORD* exitCode, int)
{
    const std::u16string line(commandLine);
    PROCESS_INFORMATION info;
    const BOOL started = CreateProcessW(nullptr, line.c_str(), DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, directory, &info);
    return finishStart(started, info, line, wait, exitCode);
}

bool runProgram(const std::vector<std::u16string>& argv, const char16_t* directory, bool wait, DWORD* exitCode)
{
    std::vector<std::string> narrow;
    for (const std::u16string& arg : argv)
        narrow.push_back(toNarrow(arg));
    ProcessStart start;
    start.detached = true;
    if (directory)
        start.directory = toNarrow(directory);
    PROCESS_INFORMATION info;
    const BOOL started = createProcess(narrow, start, &info);
    // argvToCommandLine only feeds the failure message; the process itself gets the narrowed
    // arguments as they are.
    return finishStart(started, info, argvToCommandLine(argv), wait, exitCode);
}

int killProcessByName(std::u16string_view imageName)
{
    // The name's limit is that of a Windows module name (MAX_PATH with its terminator).
    if (imageName.empty() || imageName.size() >= 260)
        return killcode::BadName;
    const KillOutcome outcome = killProcessesByName(imageName);
    // No match at all gives NoSuchProcess, and matches of which none could be ended give
    // TerminateFailed.
    if (outcome.matched == 0)
        return killcode::NoSuchProcess;
    if (outcome.killed == 0)
        return killcode::TerminateFailed;
    return killcode::Terminated;
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithNoCase(std::u16string_view text, std::u16string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    const std::u16string_view tail = text.substr(text.size() - suffix.size());
    // Compares unit by unit after upperCaseUnit, so "REPORT.HTM" ends with ".htm"; an empty suffix
    // skips the loop and gives true.
    for (size_t i = 0; i < suffix.size(); ++i)
        if (upperCaseUnit(tail[i]) != upperCaseUnit(suffix[i]))
            return false;
    return true;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix)
{
    return endsWithNoCase(std::u16string_view(toWide(text)), std::u16string_view(toWide(suffix)));
}

bool isWebInput(std::u16string_view input)
{
    if (input.size() > 7) {
        const std::u16string scheme = asciiLower(input.substr(0, 8));
        for (std::u16string_view prefix : {u"http:", u"https:", u"ftp:", u"file:"})
            if (std::u16string_view(scheme).starts_with(prefix))
                return true;
    }
    return endsWithNoCase(input, u".htm") || endsWithNoCase(input, u".html");
}
