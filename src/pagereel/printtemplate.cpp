/*
 * Finds "template.html" beside the program, writes the built-in template there when nothing
 * exists, and keeps the one process-wide PrintTemplate that records its path.
 */
#include "pagereel/printtemplate.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "printjob/utilities.h"

#include <filesystem>

std::u16string templatePathFor(std::u16string_view programPath)
{
    // Without a separator the folder is ".", so "prog.exe" gives "./template.html".
    const size_t separator = programPath.find_last_of(u"/\\");
    const std::u16string folder(separator == std::u16string_view::npos ? u"." : programPath.substr(0, separator));
    return folder + u"/template.html";
}

bool ensureTemplateFile(const std::u16string& path)
{
    std::error_code error;
    // Any status other than not_found counts as present, including a dangling link or a query that
    // failed.
    if (std::filesystem::symlink_status(toNarrow(path), error).type() != std::filesystem::file_type::not_found)
        return true;
    if (writeFileAtomically(path, kPrintTemplateHtml.data(), kPrintTemplateHtml.size()))
        return true;
    debugLog("Failed to open file [%s] for writing", toNarrow(path).c_str());
    return false;
}

PrintTemplate& printTemplate()
{
    // Built once; the language makes this first initialisation happen a single time even with
    // concurrent callers.
    static PrintTemplate settings = [] {
        PrintTemplate made;
        made.templatePath = templatePathFor(moduleFileName());
        ensureTemplateFile(made.templatePath);
        return made;
    }();
    return settings;
}
