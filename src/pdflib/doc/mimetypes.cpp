// MIME types from the system's extension table. The system table of Debian (package media-types)
// lists one type per line with its extensions; the first type that lists an extension wins.
#include "pdflib/doc/mimetypes.h"

#include "base/text.h"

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

MimeTable readTable(const std::string& path)
{
    MimeTable table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream fields(line);
        std::string type;
        if (!(fields >> type))
            continue;
        std::string ext;
        while (fields >> ext) {
            for (char& c : ext)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            table.emplace(ext, type);
        }
    }
    return table;
}

} // namespace

std::u16string fileExtension(std::u16string_view name)
{
    const size_t slash = name.find_last_of(u"/\\");
    if (slash != std::u16string_view::npos)
        name.remove_prefix(slash + 1);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return {};
    std::u16string ext(name.substr(dot + 1));
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return ext;
}

std::string mimeTypeFromTable(const std::string& tablePath, std::string_view ext)
{
    if (ext.empty() || ext.size() > kMaxExtension)
        return {};
    const MimeTable table = readTable(tablePath);
    const auto it = table.find(std::string(ext));
    return it == table.end() ? std::string() : it->second;
}

std::string systemMimeType(std::string_view ext)
{
    static std::once_flag once;
    static MimeTable table;
    std::call_once(once, [] { table = readTable(kSystemTable); });
    if (ext.empty() || ext.size() > kMaxExtension)
        return {};
    const auto it = table.find(std::string(ext));
    return it == table.end() ? std::string() : it->second;
}

std::string rawMimeTypeForFile(std::u16string_view name)
{
    const std::string type = systemMimeType(toNarrow(fileExtension(name)));
    return type.empty() ? std::string(kUnknownType) : type;
}

std::u16string mimeTypeForFile(std::u16string_view name)
{
    std::u16string out;
    for (const char16_t c : toWide(rawMimeTypeForFile(name))) {
        if (c == u'/')
            out += u"#2F";
        else
            out += c;
    }
    return out;
}
