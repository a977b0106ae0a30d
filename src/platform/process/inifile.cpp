/*
 * Reads one section of an INI file and hands it out in the layout GetPrivateProfileSectionW uses.
 * readIniSection loads the whole file as bytes, decode turns them into UTF-16 according to a
 * byte-order mark, and the lines are then walked once, each trimmed by trim.
 * GetPrivateProfileSectionW resolves the file name, joins the collected lines into a NUL-separated
 * list and fits that list into the caller's buffer, cutting it when it is too small.
 */
#include "platform/process/inifile.h"

#include "base/text.h"
#include "base/root.h"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace {

// Strips spaces, tabs and carriage returns from both ends, so a CRLF file reads like an LF one. A
// line of blanks alone becomes empty and is skipped like a blank line.
std::u16string_view trim(std::u16string_view text)
{
    const size_t first = text.find_first_not_of(u" \t\r");
    if (first == std::u16string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(u" \t\r");
    return text.substr(first, last - first + 1);
}

std::u16string decode(const std::string& bytes)
{
    // A leading FF FE means UTF-16LE. Each following byte pair becomes one unit, low byte first,
    // and an odd last byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i])
                                                 | static_cast<unsigned char>(bytes[i + 1]) << 8));
        return text;
    }
    std::string_view utf8 = bytes;
    // Any other text is taken as UTF-8, with an EF BB BF mark removed before conversion.
    if (utf8.starts_with("\xEF\xBB\xBF"))
        utf8.remove_prefix(3);
    return toWide(utf8);
}

} // namespace

bool readIniSection(const std::string& path, std::u16string_view section, std::vector<std::u16string>& lines)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // The caller clears errno first. When the stream fails without setting it, the call
        // reports file-not-found.
        setLastError(errno ? win32FromErrno(errno) : winerr::FileNotFound);
        return false;
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::u16string text = decode(bytes);
    const std::u16string_view wanted = trim(section);

    bool inSection = false;
    bool found = false;
    size_t start = 0;
    // "<=" lets a last line with no newline be read. After a final "\n", start equals size and
    // yields one empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string_view line = trim(std::u16string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == u';')
            continue;
        if (line[0] == u'[') {
            // The first header after the wanted section ends the scan, so a later section of the
            // same name adds nothing.
            if (found)
                break;
            const size_t close = line.find(u']');
            // A header with no "]" takes the rest of the line as its name: "[Fonts" gives "Fonts".
            const std::u16string_view name = trim(line.substr(1, close == std::u16string_view::npos ? line.size() - 1 : close - 1));
            inSection = found = equalsNoCase(name, wanted);
            continue;
        }
        if (!inSection)
            continue;
        const size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos)
            lines.emplace_back(line);
        else
            lines.push_back(std::u16string(trim(line.substr(0, equals))) + u'=' + std::u16string(trim(line.substr(equals + 1))));
    }
    return true;
}

DWORD GetPrivateProfileSectionW(const WCHAR* section, WCHAR* buffer, DWORD size, const WCHAR* fileName)
{
    if (!section || !buffer || !fileName || size == 0) {
        setLastError(winerr::InvalidParameter);
        return 0;
    }
    std::string path = toNarrow(fileName);
    // A relative name is joined to ravenquillRoot(), so "app.ini" is read as root + "/app.ini".
    if (path.empty() || path[0] != '/')
        path = ravenquillRoot() + "/" + path;

    std::u16string list;
    std::vector<std::u16string> lines;
    // Cleared here so readIniSection can tell a stream failure that carries no errno.
    errno = 0;
    const bool read = readIniSection(path, section, lines);
    for (const std::u16string& line : lines) {
        list += line;
        list.push_back(u'\0');
    }
    // For the lines "a=1" and "b=2" the list is "a=1\0b=2\0", 8 units. It needs size 9 and the
    // call returns 8.
    if (list.size() + 1 <= size) {
        list.copy(buffer, list.size());
        buffer[list.size()] = 0;
        // An empty section still ends in two NULs when the buffer has room for them.
        if (list.empty() && size >= 2)
            buffer[1] = 0;
        // When the read failed, the error readIniSection set is kept even though an empty list is
        // returned.
        if (read)
            setLastError(winerr::Success);
        return static_cast<DWORD>(list.size());
    }
    if (size < 2) {
        buffer[0] = 0;
        setLastError(winerr::InsufficientBuffer);
        return 0;
    }
    // With size 6 and the 8-unit list, "a=1\0" is copied, then two NULs follow, and the call
    // returns 4.
    list.copy(buffer, size - 2);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    setLastError(winerr::InsufficientBuffer);
    return size - 2;
}
