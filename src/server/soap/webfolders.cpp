// Resolving and checking the paths of a web-service convert.
#include "server/soap/webfolders.h"

#include "base/caller.h"
#include "base/root.h"
#include "base/text.h"
#include "platform/registry/regkey.h"
#include "printjob/utilities.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>

namespace {

// The path with every link and "..", or empty when some part of it does not exist or cannot be
// reached with this thread's rights.
std::string resolved(const std::string& path)
{
    // realpath writes at most PATH_MAX bytes here; on any failure, such as a missing part, no
    // search right or a loop of links, the result is empty, which callers treat as unreachable.
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool below(const std::string& path, const std::string& folder)
{
    // The trailing slash keeps a sibling out: with folder "/srv/web", "/srv/webx/a" fails. The
    // strict size test also leaves the folder itself outside. "/" already ends in a slash.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// With no folders this is always false, so every local path is refused.
bool belowAny(const std::string& path, const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders)
        if (below(path, folder))
            return true;
    return false;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The URL scheme of `text` ("http", "file", ...), lower-cased; empty for a path. One letter before
// the colon is a drive, not a scheme.
std::string schemeOf(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return {};
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return lowered(text.substr(0, colon));
}

// The path of a file: URL, percent escapes decoded; false for another host, a query or a fragment,
// or a broken escape.
bool filePathOfUrl(const std::string& url, std::string& path)
{
    // Drops "file:" (5 characters); the caller has already matched that scheme case-insensitively.
    std::string rest = url.substr(5);
    if (rest.starts_with("//")) {
        const size_t slash = rest.find('/', 2);
        const std::string host = lowered(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
        if (!host.empty() && host != "localhost")
            return false;
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (rest.find_first_of("?#") != std::string::npos)
        return false;
    path.clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // A '%' needs two hex digits after it, so "%2" at the end or "%zz" fails, while "a%20b"
        // decodes to "a b".
        if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
            return false;
        path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    // Only an absolute path counts, so "file:tmp/a" is refused.
    return !path.empty() && path[0] == '/';
}

std::string fileUrlOf(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            url += c;
        else
            url += '%', url += kHex[b >> 4], url += kHex[b & 15];
    }
    return url;
}

std::string absoluteIn(const std::string& path, const std::vector<std::string>& folders)
{
    // A relative path counts from the first folder: "in/a.pdf" with "/srv/web" first gives
    // "/srv/web/in/a.pdf". With no folders it stays relative, and belowAny then refuses it.
    return path.empty() || path[0] == '/' || folders.empty() ? path : folders.front() + "/" + path;
}

ConfinedPath refused(const char16_t* parameter, std::u16string_view given, const char16_t* why)
{
    ConfinedPath result;
    result.why = std::u16string(parameter) + u" [" + std::u16string(given) + u"] " + why;
    return result;
}

ConfinedPath accepted(const std::string& path)
{
    ConfinedPath result;
    result.ok = true;
    result.path = toWide(path);
    return result;
}

constexpr const char16_t* kOutside = u"is outside the folders the web service may use (WebServiceFolders)";

} // namespace

std::vector<std::string> webServiceFolders()
{
    std::u16string listed;
    {
        // The operator lists the folders in the service's own machine hive, not in that of the
        // account a conversion acts as.
        ActAsProcess service;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            readStringValue(key, u"WebServiceFolders", listed);
            RegCloseKey(key);
        }
    }
    std::vector<std::string> folders;
    bool anyListed = false;
    const std::string text = toNarrow(listed);
    size_t start = 0;
    // Splits on ';' including an empty last piece. An empty value gives one empty piece, which is
    // skipped, so anyListed stays false.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(';', start), text.size());
        std::string folder = text.substr(start, end - start);
        start = end + 1;
        while (!folder.empty() && std::isspace(static_cast<unsigned char>(folder.back())))
            folder.pop_back();
        while (!folder.empty() && std::isspace(static_cast<unsigned char>(folder.front())))
            folder.erase(0, 1);
        if (folder.empty())
            continue;
        // An entry counts as listed even when it is dropped below. Then the default folder is not
        // used, and if every entry is dropped the list is empty and every local path is refused.
        anyListed = true;
        // Only absolute folders: a relative one would depend on where the service was started.
        struct stat info {};
        // Resolved after the act-as-process scope has ended, so with the thread's own rights.
        const std::string real = folder[0] == '/' ? resolved(folder) : std::string();
        if (!real.empty() && stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            folders.push_back(real);
    }
    if (!anyListed) {
        const std::string folder = ravenquillRoot() + "/webservice";
        if (ensureRavenquillFolder(folder))
            if (const std::string real = resolved(folder); !real.empty())
                folders.push_back(real);
    }
    return folders;
}

ConfinedPath confineInput(std::u16string_view given, const std::vector<std::string>& folders)
{
    const std::string text = toNarrow(given);
    const std::string scheme = schemeOf(text);
    // A remote URL is passed on as given, with no folder check.
    if (scheme == "http" || scheme == "https")
        return accepted(text);
    std::string path = text;
    // A file: URL is turned into its path first, so it goes through the same resolution and checks
    // as a plain path.
    if (scheme == "file" && !filePathOfUrl(text, path))
        return refused(u"inFile", given, u"is not a file: URL of this machine");
    if (!scheme.empty() && scheme != "file")
        return refused(u"inFile", given, u"is refused: only http, https and file: URLs are accepted");
    // Resolving before the folder test makes ".." and links count by where they lead, so
    // "/srv/web/../etc/x" resolves outside and is refused.
    const std::string real = resolved(absoluteIn(path, folders));
    if (real.empty())
        return refused(u"inFile", given, u"does not exist or cannot be reached");
    if (!belowAny(real, folders))
        return refused(u"inFile", given, kOutside);
    // A FIFO would hold the conversion until its time-out, a device or folder gives no page.
    if (struct stat info {}; stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return refused(u"inFile", given, u"is not a regular file");
    // A file: URL is rebuilt from the resolved path, so the converter gets no ".." or link.
    return accepted(scheme == "file" ? fileUrlOf(real) : real);
}

ConfinedPath confineOutput(std::u16string_view given, const std::vector<std::string>& folders)
{
    const std::string text = toNarrow(given);
    // Any scheme, file: included, is refused here.
    if (!schemeOf(text).empty())
        return refused(u"outFile", given, u"is refused: the output must be a file path, not a URL");
    const std::string path = absoluteIn(text, folders);
    struct stat info {};
    std::string real;
    // lstat also succeeds for a link whose target is missing. resolved then gives empty, and the
    // request is refused below as unreachable.
    if (lstat(path.c_str(), &info) == 0) {
        // An existing file, or a link: where the bytes would land. Only a regular file is replaced.
        real = resolved(path);
        if (struct stat target {}; !real.empty() && (stat(real.c_str(), &target) != 0 || !S_ISREG(target.st_mode)))
            return refused(u"outFile", given, u"names something other than a file");
    } else {
        // For a new file only the parent must exist: "/srv/web/out/a.pdf" resolves "/srv/web/out/"
        // and appends "a.pdf". A path ending in '/' leaves an empty name and is refused.
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        if (name.empty() || name == "." || name == "..")
            return refused(u"outFile", given, u"names no file");
        if (const std::string folder = resolved(parent); !folder.empty())
            real = (folder == "/" ? folder : folder + "/") + name;
    }
    if (real.empty())
        return refused(u"outFile", given, u"is in a folder that does not exist or cannot be reached");
    // The name is appended unresolved, but it is one component other than "." or "..", so the test
    // rests on the resolved parent.
    if (!belowAny(real, folders))
        return refused(u"outFile", given, kOutside);
    return accepted(real);
}
