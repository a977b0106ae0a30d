#include "base/diag.h"

#include "base/caller.h"
#include "base/ex.h"
#include "base/hook.h"
#include "base/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

InstallableHook<DiagSink>& diagSink()
{
    static InstallableHook<DiagSink> sink;
    return sink;
}

void defaultSink(DiagKind kind, std::string_view text)
{
    std::string line = std::to_string(getpid()) + " " + diagKindName(kind) + " ";
    // One entry is one line: a text's own line breaks would make it several.
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    line += '\n';

    if (const char* path = std::getenv("RAVENQUILL_DIAG"); path && *path) {
        // The channel is the process's own, whoever a thread acts for.
        ActAsProcess self;
        if (FILE* f = std::fopen(path, "a")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
    if (const char* err = std::getenv("RAVENQUILL_DIAG_STDERR"); err && std::string_view(err) == "1")
        std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

const char* diagKindName(DiagKind kind) noexcept
{
    switch (kind) {
    case DiagKind::Debug: return "debug";
    case DiagKind::Box: return "box";
    case DiagKind::Console: return "console";
    }
    return "debug";
}

void diagWrite(DiagKind kind, std::string_view text)
{
    // Entries are written one at a time, and never to a sink after setDiagSink has replaced it.
    diagSink().whileHeld([&](const DiagSink& sink) {
        if (sink)
            sink(kind, text);
        else
            defaultSink(kind, text);
    });
}

void setDiagSink(DiagSink sink)
{
    diagSink().install(std::move(sink));
}

void diagMessageBox(std::string_view title, std::string_view text)
{
    std::string line(title);
    line += ": ";
    line += text;
    diagWrite(DiagKind::Box, line);
}

void assertFailed(const char* file, int line)
{
    const std::string where = formatString("file %s, line %d", std::string(baseName(file ? file : "")).c_str(), line);
    diagMessageBox("Assert failed", where);
    throw ProgramError(file, line, "Assert failed: " + where);
}
