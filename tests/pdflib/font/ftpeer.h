// FreeType as the test's independent reader of the fonts we write.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct GlyphShape {
    std::vector<long> points; // x, y pairs in font units
    std::vector<char> tags;
    std::vector<short> contours;
    long advance = 0;
    bool operator==(const GlyphShape&) const = default;
};

class FtFont {
public:
    // Null when FreeType refuses the data.
    static std::unique_ptr<FtFont> load(const std::vector<uint8_t>& data);
    ~FtFont();
    long numGlyphs() const;
    bool shape(unsigned glyph, GlyphShape& out) const;
    unsigned glyphOfChar(unsigned long ch) const;

private:
    FtFont() = default;
    std::vector<uint8_t> data_;
    void* library_ = nullptr;
    void* face_ = nullptr;
};
