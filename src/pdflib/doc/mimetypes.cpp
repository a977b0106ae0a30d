// MIME types by extension: the registry's HKCR\.<ext> "Content Type" first, as Windows programs
// register them, then the system's extension table. The system table of Debian (package
// media-types) lists one type per line with its extensions; the first type that lists one wins.
#include "pdflib/doc/mimetypes.h"

#include "base/text.h"
#include "platform/registry/registry.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";
constexpr const char* kUnknownType = "application/unknown";

// The longest extension looked up: longer ones are no extensions any table lists.
constexpr size_t kMaxExtension = 64;

using MimeTable = std::unordered_map<std::string, std::string>;

// Maps each lowercased extension to its type; emplace keeps the first type listed, so a later line
// never overrides it. An unreadable file gives an empty table, because the first getline already
// fails.
MimeTable readTable(const std::string& path)
{
    MimeTable table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A "#" anywhere cuts the rest of the line before it is split into whitespace fields.
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream fields(line);
        std::string type;
        // Blank or comment-only lines have no type field and are skipped.
        if (!(fields >> type))
            continue;
        std::string ext;
        while (fields >> ext)
            table.emplace(asciiLower(ext), type);
    }
    return table;
}

} // namespace

std::u16string fileExtension(std::u16string_view name)
{
    // For "docs.v2/report.PDF" the prefix "docs.v2/" is dropped, so the result is "pdf". For
    // "docs.v2/readme" it is empty.
    const size_t slash = name.find_last_of(u"/\\");
    if (slash != std::u16string_view::npos)
        name.remove_prefix(slash + 1);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return {};
    // "archive.tar.gz" gives "gz", and a trailing "." gives an empty extension.
    return asciiLower(name.substr(dot + 1));
}

std::string mimeTypeFromTable(const std::string& tablePath, std::string_view ext)
{
    if (ext.empty() || ext.size() > kMaxExtension)
        return {};
    // The table is read from the file again on every call, unlike in systemMimeType.
    const MimeTable table = readTable(tablePath);
    const auto it = table.find(std::string(ext));
    return it == table.end() ? std::string() : it->second;
}

std::string systemMimeType(std::string_view ext)
{
    static std::once_flag once;
    static MimeTable table;
    // The first call, from any thread, loads the table; if the file is missing it stays empty for
    // the life of the process.
    std::call_once(once, [] { table = readTable(kSystemTable); });
    if (ext.empty() || ext.size() > kMaxExtension)
        return {};
    const auto it = table.find(std::string(ext));
    return it == table.end() ? std::string() : it->second;
}

std::string registryMimeType(std::u16string_view ext)
{
    if (ext.empty())
        return {};
    HKEY key = nullptr;
    std::u16string subKey = u".";
    subKey += ext;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char16_t buffer[256] = {};
    DWORD type = 0;
    // One char16_t is held back, so the zeroed buffer still ends in a zero when the value fills
    // it.
    DWORD size = sizeof buffer - sizeof(char16_t);
    const LONG result =
        RegQueryValueExW(key, u"Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // size counts bytes, so it is divided by sizeof(char16_t) to get characters.
    return toNarrow(std::u16string(buffer, size / sizeof(char16_t)).c_str());
}

std::string rawMimeTypeForFile(std::u16string_view name)
{
    const std::u16string ext = fileExtension(name);
    std::string type = registryMimeType(ext);
    // An empty extension fails both lookups and ends as kUnknownType.
    if (type.empty())
        type = systemMimeType(toNarrow(ext));
    return type.empty() ? std::string(kUnknownType) : type;
}

std::u16string mimeTypeForFile(std::u16string_view name)
{
    std::u16string out;
    for (const char16_t c : toWide(rawMimeTypeForFile(name))) {
        // "text/xml" becomes "text#2Fxml".
        if (c == u'/')
            out += u"#2F";
        else
            out += c;
    }
    return out;
}
