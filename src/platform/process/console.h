// The debugger output, message boxes and the console of a Windows program, on the diagnostics
// channel (base/diag.h): lines "<pid> debug|box|console <text>" to the file RAVENQUILL_DIAG names.
#pragma once

#include "platform/wintypes.h"

#include <string_view>

constexpr int IDOK = 1;
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const char16_t* text);

// Never blocks: the caption and text go to the channel and the answer is IDOK, as if a user had
// pressed OK at once. `owner` and `type` are accepted for the callers' sake.
int MessageBoxW(void* owner, const char16_t* text, const char16_t* caption, UINT type);

// A line for the console: standard output and the channel.
void writeConsoleLine(std::u16string_view text);
