// The shell's "open with the registered application" for a verb: the association table in HKCR
// (".ext" -> ProgID -> "shell\<verb>\command"), whose command names the file as "%1".
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_MINIMIZE = 6;

// The shell's results of 32 and below.
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_NOASSOC = 31;

// The command registered for `verb` on the file's extension, or empty.
std::u16string associatedCommand(std::u16string_view file, std::u16string_view verb);

// The program and its arguments for a registered command: "%1" (and "%L") become the file's full path
// inside each argument, after the command was split, so no character of the path can change the
// arguments; a command without "%1" gets the path as its last argument.
std::vector<std::u16string> associationArguments(std::u16string_view command, std::u16string_view fullPath);

// ShellExecuteW: starts the registered application for `verb` on `file` and returns at once (above
// 32), or returns SE_ERR_FNF for a missing file or program, SE_ERR_NOASSOC when no application is
// registered for the verb, SE_ERR_ACCESSDENIED for a program that cannot run. The window, the
// parameters, the folder and the show command have no meaning here and are accepted as they are.
intptr_t ShellExecuteW(void* window, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                       const char16_t* directory, int showCommand);
