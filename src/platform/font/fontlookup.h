// The stand-in for creating a GDI font by face name: fontconfig picks the installed file, and only
// TrueType outlines are accepted, because the engine embeds the very file it measures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FontQuery {
    std::string family;
    bool bold = false;
    bool italic = false;
};

struct FontMatch {
    std::string path;
    int index = 0; // face index inside a collection
};

// The file fontconfig matches for the query; nullopt when nothing matches or the match is not a
// TrueType (glyf) font, e.g. a CFF-flavoured OpenType file.
std::optional<FontMatch> findTrueTypeFont(const FontQuery& query);

// The whole font file; false when it cannot be read.
bool readFontFile(const std::string& path, std::vector<uint8_t>& out);
