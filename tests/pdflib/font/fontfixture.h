// A small TrueType font built in memory: four glyphs, glyph 3 (for "A") a composite of glyph 2 (word
// arguments and a scale) and glyph 1 (byte arguments), glyph 2 itself a composite of glyph 1. Tests
// corrupt its tables to check that the reader stays inside the data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct FontFixture {
    std::map<std::string, std::vector<uint8_t>> tables;
    // Directory fields a test may override after the tables are laid out.
    std::map<std::string, uint32_t> lengthOverride;
    std::map<std::string, uint32_t> offsetOverride;
    // Directory order when not empty (every table once); by default the tags are sorted.
    std::vector<std::string> order;

    FontFixture();
    std::vector<uint8_t> bytes() const;

    static void put16(std::vector<uint8_t>& t, size_t at, uint32_t v);
    static void put32(std::vector<uint8_t>& t, size_t at, uint32_t v);
};
