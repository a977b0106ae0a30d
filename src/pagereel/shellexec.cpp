/*
 * Opens a file with the program associated with its extension, as ShellExecuteW does. The
 * extension's default value under HKEY_CLASSES_ROOT names a class, and that class's
 * shell\<verb>\command gives a command line. The absolute path replaces %1 and %L in its
 * arguments, or is appended when neither appears, and the program starts detached. Failures return
 * SE_ERR_* codes, with the last error set when the file or the association is missing.
 */
#include "pagereel/shellexec.h"

#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/cmdline.h"
#include "platform/process/process.h"
#include "pagereel/regvalue.h"

#include <filesystem>
#include <vector>

namespace {

// The default value of an HKCR key (REG_SZ or REG_EXPAND_SZ), or empty.
std::u16string classesDefault(const std::u16string& keyPath)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    const std::optional<std::u16string> value = readRegistryString(key, nullptr);
    RegCloseKey(key);
    return value.value_or(u"");
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again.
void replaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with)
{
    for (size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

std::u16string associatedCommand(std::u16string_view file, std::u16string_view verb)
{
    // The extension comes from the last path component only: "C:\a.b\file" has none, and a name
    // ending in a dot has none either.
    const size_t separator = file.find_last_of(u"/\\");
    const std::u16string_view name = separator == std::u16string_view::npos ? file : file.substr(separator + 1);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == name.size())
        return {};
    // Looked up with its dot, so "report.docx" reads the default value of key ".docx".
    const std::u16string progId = classesDefault(std::u16string(name.substr(dot)));
    if (progId.empty())
        return {};
    return classesDefault(progId + u"\\shell\\" + std::u16string(verb) + u"\\command");
}

std::vector<std::u16string> associationArguments(std::u16string_view command, std::u16string_view fullPath)
{
    std::vector<std::u16string> argv = commandLineToArgv(command);
    bool named = false;
    // Starts at 1, so the program path itself is never substituted.
    for (size_t i = 1; i < argv.size(); ++i) {
        std::u16string& arg = argv[i];
        if (arg.find(u"%1") != std::u16string::npos || arg.find(u"%L") != std::u16string::npos) {
            named = true;
            // A "%%" is no placeholder; the path itself is inserted verbatim.
            replaceAll(arg, u"%1", fullPath);
            replaceAll(arg, u"%L", fullPath);
        }
    }
    // Without a placeholder, the path becomes the last argument.
    if (!named)
        argv.emplace_back(fullPath);
    return argv;
}

intptr_t ShellExecuteW(void*, const char16_t* verb, const char16_t* file, const char16_t*, const char16_t*, int)
{
    if (!file || !*file)
        return SE_ERR_FNF;
    std::error_code error;
    // Resolved against the current directory; the association is looked up from the original
    // `file`, whose extension is the same.
    const std::filesystem::path path = std::filesystem::absolute(toNarrow(file), error);
    if (error || !std::filesystem::exists(path, error)) {
        setLastError(winerr::FileNotFound);
        return SE_ERR_FNF;
    }
    // A null or empty verb means "open".
    const std::u16string command = associatedCommand(file, verb && *verb ? verb : u"open");
    if (command.empty()) {
        setLastError(winerr::NoAssociation);
        return SE_ERR_NOASSOC;
    }
    std::vector<std::string> argv;
    for (const std::u16string& arg : associationArguments(command, toWide(path.string())))
        argv.push_back(toNarrow(arg));
    ProcessStart start;
    start.detached = true;
    PROCESS_INFORMATION info;
    if (!createProcess(argv, start, &info))
        return getLastError() == winerr::AccessDenied ? SE_ERR_ACCESSDENIED : SE_ERR_FNF;
    // The shell does not wait for the application; the handle goes, the child is reaped when it ends.
    CloseProcessHandle(info.hProcess);
    return 42;
}
