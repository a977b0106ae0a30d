/*
 * Maps Windows debugger output, message boxes and console writes onto the diagnostics channel;
 * console lines also go to standard output.
 */
#include "platform/process/console.h"

#include "base/diag.h"
#include "base/text.h"

#include <cstdio>
#include <string>

// A null text is logged as an empty line.
void OutputDebugStringA(const char* text)
{
    outputDebugString(text ? text : "");
}

void OutputDebugStringW(const char16_t* text)
{
    outputDebugString(text ? toNarrow(text) : std::string());
}

int MessageBoxW(void*, const char16_t* text, const char16_t* caption, UINT)
{
    diagMessageBox(caption ? toNarrow(caption) : std::string(), text ? toNarrow(text) : std::string());
    return IDOK;
}

void writeConsoleLine(std::u16string_view text)
{
    const std::string line = toNarrow(text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing makes each line visible at once to a reader of standard output.
    std::fflush(stdout);
    diagWrite(DiagKind::Console, line);
}
