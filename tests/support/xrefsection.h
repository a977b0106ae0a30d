// The end of a PDF file read byte by byte, as a reader finds it: the header, the last startxref,
// the classic cross-reference section it names and the trailer dictionary. Tests use it to check
// the layout of what the writer appends, which the peers (which repair quietly) do not show.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Where "%PDF-" starts (offsets in the file count from there); 0 when absent.
size_t headerPosition(std::string_view file);
// The number after the file's last "startxref" keyword; -1 when there is none.
long lastStartxref(std::string_view file);

struct ClassicSection {
    struct Subsection {
        int first;
        int count;
    };
    std::vector<Subsection> subsections;
    std::map<int, long> inUse; // object number -> offset, from the "n" entries
    std::vector<int> free;     // the numbers of the "f" entries
    std::string trailer;       // the text from "trailer" to "startxref"
    // Empty when the bytes at the offset are a well-formed section (the keyword, subsection lines,
    // 20-byte entries, the trailer); otherwise what is wrong and where.
    std::string error;
};
ClassicSection readClassicSection(std::string_view file, size_t offset);

// The trailer dictionary of the section at `offset`: a classic section's trailer, or the
// dictionary of a cross-reference stream (the text from "obj" to "stream").
std::string trailerAt(std::string_view file, size_t offset);
// The integer that follows `key` in a dictionary's text ("/Prev 1234", "/Root 1 0 R" gives 1);
// -1 when the key is absent.
long dictInteger(std::string_view dict, std::string_view key);
