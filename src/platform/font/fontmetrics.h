// The stand-in for GDI text metrics: advances measured with FreeType in the font's own units, from the
// same file that is embedded, so the layout and the embedded widths agree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class FontMetrics {
public:
    // Null when FreeType cannot open the face.
    static std::unique_ptr<FontMetrics> open(const std::string& path, int index = 0);
    ~FontMetrics();
    FontMetrics(const FontMetrics&) = delete;
    FontMetrics& operator=(const FontMetrics&) = delete;

    int unitsPerEm() const noexcept;
    // Advance of a character in font units; a character the font lacks measures as its missing glyph.
    int advance(char32_t ch) const noexcept;
    // GetTextExtentPoint32 in MM_TWIPS for a font of `heightTwips` em height: the sum of the advances,
    // scaled to twips and rounded once.
    int64_t textExtentTwips(std::u16string_view text, int heightTwips) const noexcept;

private:
    struct Impl;
    explicit FontMetrics(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
