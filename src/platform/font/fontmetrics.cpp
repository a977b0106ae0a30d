/*
 * Measures text with FreeType in a face's own design units. open builds an Impl that owns a
 * private library and one face, and rejects faces that are not scalable or have zero units per em,
 * so textExtentTwips can divide by unitsPerEm.
 */
#include "platform/font/fontmetrics.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cmath>

struct FontMetrics::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Impl()
    {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

FontMetrics::FontMetrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontMetrics::~FontMetrics() = default;

std::unique_ptr<FontMetrics> FontMetrics::open(const std::string& path, int index)
{
    // One library per face: FreeType libraries are not shared between threads.
    auto impl = std::make_unique<Impl>();
    if (FT_Init_FreeType(&impl->library) != 0)
        return nullptr;
    if (FT_New_Face(impl->library, path.c_str(), index, &impl->face) != 0)
        return nullptr;
    if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0)
        return nullptr;
    return std::unique_ptr<FontMetrics>(new FontMetrics(std::move(impl)));
}

int FontMetrics::unitsPerEm() const noexcept { return impl_->face->units_per_EM; }

int FontMetrics::advance(char32_t ch) const noexcept
{
    FT_UInt glyph = FT_Get_Char_Index(impl_->face, ch);
    FT_Fixed adv = 0;
    // FT_LOAD_NO_SCALE gives the advance in font units; a failed lookup counts as 0.
    if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &adv) != 0)
        return 0;
    return static_cast<int>(adv);
}

int64_t FontMetrics::textExtentTwips(std::u16string_view text, int heightTwips) const noexcept
{
    int64_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t ch = text[i];
        if (ch >= 0xD800 && ch < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600; an unpaired surrogate is measured as itself.
            ch = 0x10000 + ((ch - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        units += advance(ch);
    }
    // For 3000 units at 240 twips and 2048 units per em: 3000 * 240 / 2048 = 351.56, rounded to
    // 352.
    return std::llround(static_cast<double>(units) * heightTwips / unitsPerEm());
}
