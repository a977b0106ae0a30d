/*
 * Reads the end structures of a PDF file straight from its bytes, with no PDF parser: where the
 * header starts, the last startxref value, a classic cross-reference section at a given offset,
 * the trailer text of a section, and the integer after a dictionary key. readClassicSection takes
 * the keyword line, the subsection header lines and the fixed 20-byte entries in turn, and stops
 * at the first malformed piece with an error naming its byte position. The other functions are
 * separate searches that give 0, -1 or an empty string when they find nothing.
 */
#include "support/xrefsection.h"

#include <cctype>
#include <cstdlib>

namespace {

// True only for a non-empty run of ASCII decimal digits, so an empty field between two blanks
// counts as bad.
bool isDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The line starting at pos (without its end of line); pos moves past the end of line.
std::string_view nextLine(std::string_view file, size_t& pos)
{
    const size_t end = file.find_first_of("\r\n", pos);
    const std::string_view line = file.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? file.size() : end;
    // A lone "\r" or "\n" ends the line, and "\r\n" is taken as one break, so the next call does
    // not return an empty line.
    if (pos < file.size() && file[pos] == '\r')
        ++pos;
    if (pos < file.size() && file[pos] == '\n')
        ++pos;
    return line;
}

} // namespace

size_t headerPosition(std::string_view file)
{
    const size_t at = file.find("%PDF-");
    return at == std::string_view::npos ? 0 : at;
}

long lastStartxref(std::string_view file)
{
    // rfind takes the last keyword, so in a file with appended updates this is the pointer of the
    // newest section.
    const size_t at = file.rfind("startxref");
    if (at == std::string_view::npos)
        return -1;
    // 9 is the length of "startxref".
    size_t pos = at + 9;
    while (pos < file.size() && std::isspace(static_cast<unsigned char>(file[pos])))
        ++pos;
    if (pos >= file.size() || !std::isdigit(static_cast<unsigned char>(file[pos])))
        return -1;
    // Reads at most 20 characters, more than a long's digits; for example "startxref\n1234\n%%EOF"
    // gives 1234.
    return std::strtol(std::string(file.substr(pos, 20)).c_str(), nullptr, 10);
}

ClassicSection readClassicSection(std::string_view file, size_t offset)
{
    ClassicSection s;
    // Stores the message and returns the section as it stands, so the subsections and entries read
    // before the fault stay visible.
    auto fail = [&](const std::string& what, size_t at) {
        s.error = what + " at byte " + std::to_string(at);
        return s;
    };
    if (offset >= file.size() || file.substr(offset, 4) != "xref")
        return fail("no \"xref\" keyword", offset);
    size_t pos = offset;
    // The line must be exactly "xref", so "xref 0 3" on one line or trailing blanks fail here.
    if (nextLine(file, pos) != "xref")
        return fail("text after \"xref\"", offset);
    // Subsections repeat until a line starts with "trailer"; each is a "first count" line followed
    // by count entries.
    while (pos < file.size() && file.substr(pos, 7) != "trailer") {
        const size_t lineStart = pos;
        const std::string_view line = nextLine(file, pos);
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos || !isDigits(line.substr(0, blank)) || !isDigits(line.substr(blank + 1)))
            return fail("bad subsection line \"" + std::string(line) + "\"", lineStart);
        const int first = std::atoi(std::string(line.substr(0, blank)).c_str());
        const int count = std::atoi(std::string(line.substr(blank + 1)).c_str());
        s.subsections.push_back({first, count});
        // Entries are taken in fixed 20-byte steps, not by lines, so an entry with a one-byte end
        // of line shifts every later field and fails; with first 3, "0000000017 00000 n \n" at k 0
        // gives inUse[3] = 17.
        for (int k = 0; k < count; ++k, pos += 20) {
            // "nnnnnnnnnn ggggg n" plus a two-byte end of line: " \n", " \r" or "\r\n".
            const std::string_view e = file.substr(pos, 20);
            const bool eol = e.size() == 20 && (e.substr(18) == " \n" || e.substr(18) == " \r" || e.substr(18) == "\r\n");
            if (!eol || !isDigits(e.substr(0, 10)) || e[10] != ' ' || !isDigits(e.substr(11, 5)) || e[16] != ' ' ||
                (e[17] != 'n' && e[17] != 'f'))
                return fail("bad entry for object " + std::to_string(first + k), pos);
            // The generation is checked but not kept; only an in-use entry's offset is recorded.
            if (e[17] == 'n')
                s.inUse[first + k] = std::strtol(std::string(e.substr(0, 10)).c_str(), nullptr, 10);
            else
                s.free.push_back(first + k);
        }
    }
    // An "xref" line followed directly by "trailer" gives no subsection and fails.
    if (s.subsections.empty())
        return fail("no subsection", pos);
    const size_t end = file.find("startxref", pos);
    // pos at the end of the file means the entries ran to the end with no trailer.
    if (pos >= file.size() || end == std::string_view::npos)
        return fail("no trailer", pos);
    // The text runs from "trailer" up to the next "startxref", keyword excluded.
    s.trailer = std::string(file.substr(pos, end - pos));
    return s;
}

std::string trailerAt(std::string_view file, size_t offset)
{
    // For a classic section both searches start at the offset, so this is the first trailer after
    // it; either keyword missing gives an empty string.
    if (file.substr(offset, 4) == "xref") {
        const size_t at = file.find("trailer", offset);
        const size_t end = file.find("startxref", offset);
        return at == std::string_view::npos || end == std::string_view::npos ? ""
                                                                              : std::string(file.substr(at, end - at));
    }
    // Otherwise the offset is taken as a cross-reference stream object, whose dictionary lies
    // between "obj" and "stream".
    const size_t obj = file.find("obj", offset);
    const size_t stream = file.find("stream", offset);
    return obj == std::string_view::npos || stream == std::string_view::npos ? ""
                                                                             : std::string(file.substr(obj, stream - obj));
}

long dictInteger(std::string_view dict, std::string_view key)
{
    // Each occurrence is tried until one is followed by digits: "/Root 1 0 R" gives 1, while an
    // occurrence followed by a name or bracket is passed over.
    for (size_t at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        size_t pos = at + key.size();
        // "/Prev" must not match "/PrevSomething".
        if (pos < dict.size() && (std::isalnum(static_cast<unsigned char>(dict[pos])) || dict[pos] == '_'))
            continue;
        while (pos < dict.size() && std::isspace(static_cast<unsigned char>(dict[pos])))
            ++pos;
        if (pos < dict.size() && std::isdigit(static_cast<unsigned char>(dict[pos])))
            return std::strtol(std::string(dict.substr(pos, 20)).c_str(), nullptr, 10);
    }
    return -1;
}
