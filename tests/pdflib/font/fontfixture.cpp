/*
 * Builds a small TrueType font in memory for the subsetting tests: two simple triangle glyphs, a
 * composite glyph 2 made of glyph 1 and a composite glyph 3 made of glyphs 2 and 1, with the head,
 * hhea, maxp, post, hmtx and cmap tables that describe them and 'A' mapped to glyph 3. Tables are
 * held by tag and can be edited before bytes() lays them out behind an sfnt directory, each on a
 * 4-byte boundary. The order list and the offset and length overrides let a test reorder the
 * tables or write a directory that disagrees with the data, and put16 and put32 patch big-endian
 * values in place.
 */
#include "pdflib/font/fontfixture.h"

namespace {

void add16(std::vector<uint8_t>& t, uint32_t v)
{
    t.push_back(static_cast<uint8_t>(v >> 8));
    t.push_back(static_cast<uint8_t>(v));
}
void add32(std::vector<uint8_t>& t, uint32_t v)
{
    add16(t, v >> 16);
    add16(t, v & 0xFFFF);
}

// Points are stored as word deltas, so x0, +400, -200 with y 0, 0, +600 give the triangle (x0,0),
// (x0+400,0), (x0+200,600) inside the bounding box written first; the glyph is 29 bytes, padded to
// 30.
std::vector<uint8_t> simpleGlyph(int16_t x0)
{
    std::vector<uint8_t> g;
    add16(g, 1); // one contour
    add16(g, static_cast<uint16_t>(x0));
    add16(g, 0);
    add16(g, static_cast<uint16_t>(x0 + 400));
    add16(g, 600);
    add16(g, 2); // end point of the contour
    add16(g, 0); // no instructions
    for (int i = 0; i < 3; ++i)
        g.push_back(0x01); // on curve, word coordinates
    const int16_t xs[] = {x0, static_cast<int16_t>(400), static_cast<int16_t>(-200)};
    const int16_t ys[] = {0, 0, 600};
    for (int16_t x : xs)
        add16(g, static_cast<uint16_t>(x));
    for (int16_t y : ys)
        add16(g, static_cast<uint16_t>(y));
    g.push_back(0); // even length
    return g;
}

} // namespace

void FontFixture::put16(std::vector<uint8_t>& t, size_t at, uint32_t v)
{
    t[at] = static_cast<uint8_t>(v >> 8);
    t[at + 1] = static_cast<uint8_t>(v);
}
void FontFixture::put32(std::vector<uint8_t>& t, size_t at, uint32_t v)
{
    put16(t, at, v >> 16);
    put16(t, at + 2, v & 0xFFFF);
}

FontFixture::FontFixture()
{
    std::vector<std::vector<uint8_t>> glyphs;
    glyphs.push_back(simpleGlyph(0));
    glyphs.push_back(simpleGlyph(50));
    std::vector<uint8_t> g2; // glyph 1 moved by byte arguments
    // numberOfContours 0xFFFF (-1) marks a composite; without ARG_1_AND_2_ARE_WORDS the offsets 10
    // and 0 are single bytes, and no MORE_COMPONENTS flag makes this the only record, 16 bytes in
    // all.
    add16(g2, 0xFFFF);
    for (int i = 0; i < 4; ++i)
        add16(g2, 0);
    add16(g2, 0x0002); // ARGS_ARE_XY_VALUES, byte arguments
    add16(g2, 1);
    g2.push_back(10);
    g2.push_back(0);
    glyphs.push_back(g2);
    std::vector<uint8_t> g3; // glyph 2 by word arguments and a scale, then glyph 1 by bytes
    add16(g3, 0xFFFF);
    for (int i = 0; i < 4; ++i)
        add16(g3, 0);
    // Word arguments, x/y offsets, a scale and MORE_COMPONENTS, so a second record for glyph 1
    // follows; the glyph is 26 bytes.
    add16(g3, 0x0001 | 0x0002 | 0x0008 | 0x0020);
    add16(g3, 2);
    add16(g3, 300);
    add16(g3, 0);
    add16(g3, 0x4000); // scale 1.0
    add16(g3, 0x0002);
    add16(g3, 1);
    g3.push_back(5);
    g3.push_back(5);
    glyphs.push_back(g3);

    auto& glyf = tables["glyf"];
    auto& loca = tables["loca"];
    // loca takes each glyph's start in glyf and finally the end, as long offsets per
    // indexToLocFormat 1: 0, 30, 60, 76, 102.
    for (const auto& g : glyphs) {
        add32(loca, static_cast<uint32_t>(glyf.size()));
        glyf.insert(glyf.end(), g.begin(), g.end());
    }
    add32(loca, static_cast<uint32_t>(glyf.size()));

    // unitsPerEm lands at byte 18 of the 54-byte head, the offset a corruption test zeroes.
    auto& head = tables["head"];
    add32(head, 0x00010000);
    add32(head, 0x00010000);
    add32(head, 0);          // checkSumAdjustment
    add32(head, 0x5F0F3CF5); // magic
    add16(head, 0x000B);     // flags
    add16(head, 1000);       // unitsPerEm
    for (int i = 0; i < 16; ++i)
        head.push_back(0); // created, modified
    add16(head, static_cast<uint16_t>(-200));
    add16(head, 0);
    add16(head, 1000);
    add16(head, 600);
    add16(head, 0);  // macStyle
    add16(head, 8);  // lowestRecPPEM
    add16(head, 2);  // fontDirectionHint
    add16(head, 1);  // indexToLocFormat: long
    add16(head, 0);  // glyphDataFormat

    auto& hhea = tables["hhea"];
    add32(hhea, 0x00010000);
    add16(hhea, 800);
    add16(hhea, static_cast<uint16_t>(-200));
    add16(hhea, 0);
    add16(hhea, 800); // advanceWidthMax
    for (int i = 0; i < 11; ++i)
        add16(hhea, i == 3 ? 1 : 0); // caretSlopeRise 1
    add16(hhea, 4);                  // numberOfHMetrics

    auto& maxp = tables["maxp"];
    add32(maxp, 0x00010000);
    // numGlyphs 4; glyph 3 expands to three triangles, so 9 composite points in 3 contours, two
    // component records and a depth of 2.
    const uint16_t maxpFields[] = {4, 3, 1, 9, 3, 2, 0, 0, 0, 0, 0, 0, 2, 2};
    for (uint16_t v : maxpFields)
        add16(maxp, v);

    auto& post = tables["post"];
    add32(post, 0x00030000);
    for (int i = 0; i < 28; ++i)
        post.push_back(0);

    // One full metric per glyph, matching numberOfHMetrics 4: advances 500 to 800.
    auto& hmtx = tables["hmtx"];
    for (int g = 0; g < 4; ++g) {
        add16(hmtx, 500 + 100 * g);
        add16(hmtx, g == 0 ? 0 : 50);
    }

    // One Windows Unicode subtable at offset 12, format 4 with two segments: 'A' alone with
    // idDelta 3 - 'A', so 'A' maps to glyph 3, and the closing 0xFFFF segment whose delta 1 wraps
    // to glyph 0.
    auto& cmap = tables["cmap"];
    add16(cmap, 0);
    add16(cmap, 1);
    add16(cmap, 3);
    add16(cmap, 1);
    add32(cmap, 12);
    add16(cmap, 4);
    add16(cmap, 32); // length
    add16(cmap, 0);
    add16(cmap, 4); // segCountX2
    add16(cmap, 4);
    add16(cmap, 1);
    add16(cmap, 0);
    add16(cmap, 'A');
    add16(cmap, 0xFFFF);
    add16(cmap, 0); // reservedPad
    add16(cmap, 'A');
    add16(cmap, 0xFFFF);
    add16(cmap, static_cast<uint16_t>(3 - 'A'));
    add16(cmap, 1);
    add16(cmap, 0);
    add16(cmap, 0);
}

std::vector<uint8_t> FontFixture::bytes() const
{
    std::vector<uint8_t> out;
    const uint16_t n = static_cast<uint16_t>(tables.size());
    add32(out, 0x00010000);
    add16(out, n);
    add16(out, 64);
    add16(out, 2);
    add16(out, 16 * n - 64);
    // The zero-filled directory space is filled per table below; checksum fields stay zero.
    out.resize(12 + 16 * tables.size());
    size_t i = 0;
    std::vector<std::string> tags = order;
    if (tags.empty())
        for (const auto& entry : tables) // std::map keeps the tags sorted
            tags.push_back(entry.first);
    for (const std::string& tag : tags) {
        const std::vector<uint8_t>& data = tables.at(tag);
        // Each table starts on a 4-byte boundary; an override changes only what the record says,
        // while the data is still written at offset.
        while (out.size() % 4)
            out.push_back(0);
        const size_t rec = 12 + 16 * i++;
        uint32_t offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), data.begin(), data.end());
        for (size_t k = 0; k < 4; ++k)
            out[rec + k] = static_cast<uint8_t>(tag[k]);
        put32(out, rec + 8, offsetOverride.count(tag) ? offsetOverride.at(tag) : offset);
        put32(out, rec + 12, lengthOverride.count(tag) ? lengthOverride.at(tag) : static_cast<uint32_t>(data.size()));
    }
    while (out.size() % 4)
        out.push_back(0);
    return out;
}
