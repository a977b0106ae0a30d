// The diagnostics channel: what Windows code sends to the debugger (OutputDebugString) and the
// message boxes a server must never show. Each entry becomes one line "<pid> <kind> <text>".
#pragma once

#include <functional>
#include <string_view>

enum class DiagKind { Debug, Box, Console };

// Sends a line to the channel. By default lines go to the file named by RAVENQUILL_DIAG (nothing when
// it is unset) and, when RAVENQUILL_DIAG_STDERR is "1", to stderr as well. Safe on any thread.
void diagWrite(DiagKind kind, std::string_view text);

inline void outputDebugString(std::string_view text) { diagWrite(DiagKind::Debug, text); }

// A message box that never blocks: its title and text go to the channel.
void diagMessageBox(std::string_view title, std::string_view text);

// Replaces the default destination (the platform layer routes the channel its own way); an empty
// function restores the default.
using DiagSink = std::function<void(DiagKind, std::string_view)>;
void setDiagSink(DiagSink sink);

// A broken invariant: reports "Assert failed" with "file <file>, line <line>" to the channel and
// throws ProgramError. A server process must not exit over it.
[[noreturn]] void assertFailed(const char* file, int line);

const char* diagKindName(DiagKind kind) noexcept;
