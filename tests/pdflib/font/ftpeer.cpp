/*
 * Wraps FreeType so that a test can read a font from memory and ask for its glyph count, the glyph
 * of a character, and unscaled glyph outlines. load() copies the bytes into the object before
 * opening the face, because FreeType keeps reading that buffer for as long as the face exists. The
 * destructor releases the face before its library.
 */
#include "pdflib/font/ftpeer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

std::unique_ptr<FtFont> FtFont::load(const std::vector<uint8_t>& data)
{
    std::unique_ptr<FtFont> f(new FtFont);
    f->data_ = data;
    FT_Library lib = nullptr;
    // Returning null here lets the unique_ptr free the object; library_ is still null, so nothing
    // is released.
    if (FT_Init_FreeType(&lib) != 0)
        return nullptr;
    f->library_ = lib;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, f->data_.data(), static_cast<FT_Long>(f->data_.size()), 0, &face) != 0)
        return nullptr;
    f->face_ = face;
    // A subset carries only the Macintosh Roman cmap, which FreeType does not select by itself.
    if (!face->charmap && face->num_charmaps > 0)
        FT_Set_Charmap(face, face->charmaps[0]);
    return f;
}

FtFont::~FtFont()
{
    // The face belongs to the library, so it is released first.
    if (face_)
        FT_Done_Face(static_cast<FT_Face>(face_));
    if (library_)
        FT_Done_FreeType(static_cast<FT_Library>(library_));
}

long FtFont::numGlyphs() const { return static_cast<FT_Face>(face_)->num_glyphs; }

unsigned FtFont::glyphOfChar(unsigned long ch) const { return FT_Get_Char_Index(static_cast<FT_Face>(face_), ch); }

bool FtFont::shape(unsigned glyph, GlyphShape& out) const
{
    auto face = static_cast<FT_Face>(face_);
    // NO_SCALE and NO_HINTING give outlines and advance in raw font units, so two fonts can be
    // compared point for point.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
        return false;
    const FT_Outline& o = face->glyph->outline;
    out = {};
    for (int i = 0; i < o.n_points; ++i) {
        out.points.push_back(o.points[i].x);
        out.points.push_back(o.points[i].y);
        out.tags.push_back(o.tags[i]);
    }
    out.contours.assign(o.contours, o.contours + o.n_contours);
    out.advance = face->glyph->metrics.horiAdvance;
    return true;
}
