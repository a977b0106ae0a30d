// The measuring font of the appearance text: Arial (its metric-compatible stand-in) at a size in points,
// measured like GDI's GetTextExtentPoint32 in MM_TWIPS.
#pragma once

#include <memory>
#include <string_view>

class FontMetrics;

class MeasureFont {
public:
    MeasureFont();
    ~MeasureFont();
    // Replaces the previous font by Arial at `size` points; false when no TrueType Arial is installed.
    bool create(int size);
    void release() noexcept;
    // Width in points, -1 without a font (everything then fits).
    double textWidth(std::u16string_view text) const noexcept;

private:
    std::unique_ptr<FontMetrics> metrics_;
    int size_ = 0;
};
