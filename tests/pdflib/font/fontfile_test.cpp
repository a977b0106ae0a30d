/*
 * Tests the TrueType subsetter end to end: a font is opened, either the face found for Arial or
 * the in-memory FontFixture, and initialized, then fontFileWriteEmbeded writes a subset for given
 * text. Each subset is read back through its table directory here and through FtFont, whose glyph
 * shapes are compared with the source's, so glyph g of the subset must match sourceOf[g] of the
 * font. Other tests cover the recomputed checksums and directory fields, table order, widths,
 * corrupted and truncated inputs, the traces a failure leaves, and the Unicode to single-byte code
 * mappings.
 */
#include "pdflib/font/fontfile.h"

#include "base/diag.h"
#include "pdflib/font/fontfixture.h"
#include "pdflib/font/ftpeer.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

using namespace fontdetail;

namespace {

// One table directory record as read back from a font, without its tag.
struct Record {
    uint32_t checksum, offset, length;
};

// Reads numTables at byte 4, then each 16-byte record from byte 12 on: tag, checksum, offset and
// length; the map is keyed by tag, so a tag listed twice keeps its last record.
std::map<std::string, Record> directory(const std::vector<uint8_t>& f)
{
    std::map<std::string, Record> dir;
    uint16_t n = 0;
    readU16(f, 4, n);
    for (uint32_t i = 0; i < n; ++i) {
        Record r{};
        readU32(f, 12 + 16 * i + 4, r.checksum);
        readU32(f, 12 + 16 * i + 8, r.offset);
        readU32(f, 12 + 16 * i + 12, r.length);
        dir[std::string(reinterpret_cast<const char*>(f.data()) + 12 + 16 * i, 4)] = r;
    }
    return dir;
}

// Null when no font is found for the description or when it fails to initialize.
std::unique_ptr<FontFile> openLiberation()
{
    FontDescription d;
    d.faceName = "Arial";
    d.fontName = "AAalAA+Arial";
    auto ff = fontFileOpen(d);
    if (ff && !fontFileInit(*ff))
        return nullptr;
    return ff;
}

// Same as openLiberation but over given bytes, so a corrupted fixture can come back null here.
std::unique_ptr<FontFile> openFixture(const std::vector<uint8_t>& bytes)
{
    FontDescription d;
    d.faceName = "Fixture";
    d.fontName = "AAAAAA+Fixture";
    auto ff = fontFileOpenData(d, bytes);
    if (ff && !fontFileInit(*ff))
        return nullptr;
    return ff;
}

// A false return from collectGlyphs fails the calling test, but the list is still returned.
std::vector<uint16_t> glyphList(FontFile& ff, std::u16string_view chars)
{
    std::vector<uint16_t> list;
    std::array<bool, 256> used{};
    EXPECT_TRUE(collectGlyphs(ff, chars, list, used));
    return list;
}

} // namespace

TEST(FontSubset, SubsetOfAHoldsNotdefTwiceThenA)
{
    auto ff = openLiberation();
    ASSERT_TRUE(ff);
    const uint16_t a = fontFileGlyphOfChar(*ff, 'A');
    ASSERT_NE(a, 0);
    // The list holds glyph 0 twice before the glyph of 'A'; subset glyph g then comes from
    // sourceOf[g].
    EXPECT_EQ(glyphList(*ff, u"A"), (std::vector<uint16_t>{0, 0, a}));

    auto source = FtFont::load(ff->data);
    std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"A");
    ASSERT_FALSE(subset.empty());
    auto loaded = FtFont::load(subset);
    ASSERT_TRUE(loaded) << "FreeType refuses the subset";
    EXPECT_EQ(loaded->numGlyphs(), 3);
    const unsigned sourceOf[] = {0, 0, a};
    for (unsigned g = 0; g < 3; ++g) {
        GlyphShape want, got;
        ASSERT_TRUE(source->shape(sourceOf[g], want));
        ASSERT_TRUE(loaded->shape(g, got));
        EXPECT_EQ(got, want) << "subset glyph " << g;
    }
    EXPECT_EQ(loaded->glyphOfChar('A'), 2u); // through the 8-bit Macintosh cmap
}

TEST(FontSubset, ChecksumsAndDirectoryAreRecomputed)
{
    auto ff = openLiberation();
    ASSERT_TRUE(ff);
    std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"Hello, Wörld");
    ASSERT_FALSE(subset.empty());
    auto dir = directory(subset);
    ASSERT_TRUE(dir.count("head"));
    // Each table checksum is taken with head's checkSumAdjustment (bytes 8 to 11) as zero, so a
    // copy with that field cleared is summed; the whole file, adjustment included, must sum to
    // 0xB1B0AFBA as the sfnt format requires.
    std::vector<uint8_t> zeroed = subset;
    std::memset(zeroed.data() + dir["head"].offset + 8, 0, 4);
    for (const auto& [tag, r] : dir) {
        ASSERT_LE(uint64_t(r.offset) + r.length, subset.size()) << tag;
        EXPECT_EQ(r.offset % 4, 0u) << tag;
        EXPECT_EQ(tableChecksum(zeroed.data() + r.offset, r.length), r.checksum) << tag;
    }
    EXPECT_EQ(tableChecksum(subset.data(), subset.size()), 0xB1B0AFBAu);
    // Only the tables a PDF viewer needs are kept; the directory is sorted for binary search.
    EXPECT_FALSE(dir.count("GSUB") || dir.count("OS/2") || dir.count("kern"));
    std::vector<std::string> tags;
    for (const auto& [tag, r] : dir)
        tags.push_back(tag);
    // Record i must hold the i-th tag in sorted order, since the map iterates its keys sorted.
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(std::memcmp(subset.data() + 12 + 16 * i, tags[i].data(), 4), 0);
    // For 12 tables the largest power of two not above 12 is 8, so searchRange is 8 * 16 = 128,
    // entrySelector log2(8) = 3 and rangeShift 12 * 16 - 128 = 64.
    uint16_t n = 0, searchRange = 0, entrySelector = 0, rangeShift = 0;
    readU16(subset, 4, n);
    readU16(subset, 6, searchRange);
    readU16(subset, 8, entrySelector);
    readU16(subset, 10, rangeShift);
    EXPECT_EQ(n, dir.size());
    EXPECT_EQ(n, 12); // Liberation Sans has all twelve kept tables
    EXPECT_EQ(searchRange, 128);
    EXPECT_EQ(entrySelector, 3);
    EXPECT_EQ(rangeShift, 64);
}

TEST(FontSubset, TtxShowsTheMacintoshFormat6Cmap)
{
    // Needs the external ttx tool, which dumps the subset's cmap to XML; both paths are quoted for
    // the shell.
    if (!havePeer("ttx"))
        GTEST_SKIP() << "ttx missing";
    auto ff = openLiberation();
    ASSERT_TRUE(ff);
    std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"AB");
    ASSERT_FALSE(subset.empty());
    TempFile font(".ttf");
    font.write(std::string(subset.begin(), subset.end()));
    TempFile xml(".ttx");
    PeerResult r = runPeer("ttx -q -t cmap -o '" + xml.path() + "' '" + font.path() + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::ifstream in(xml.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<cmap_format_6 platformID=\"1\" platEncID=\"0\" language=\"0\">"), std::string::npos) << text;
    EXPECT_EQ(text.find("cmap_format_4"), std::string::npos);
    EXPECT_NE(text.find("<map code=\"0x41\""), std::string::npos) << text;
    EXPECT_NE(text.find("<map code=\"0x42\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<map code=\"0x43\""), std::string::npos) << "codes not drawn map to nothing";
}

TEST(FontSubset, CompositeComponentsAtEveryLevelAreKeptAndRenumbered)
{
    FontFixture fx;
    auto ff = openFixture(fx.bytes());
    ASSERT_TRUE(ff);
    // "A" is glyph 3 = glyph 2 (word arguments, scale) + glyph 1 (byte arguments); glyph 2 = glyph 1.
    EXPECT_EQ(glyphList(*ff, u"A"), (std::vector<uint16_t>{0, 0, 3, 2, 1}));
    std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"A");
    ASSERT_FALSE(subset.empty());
    auto source = FtFont::load(ff->data);
    auto loaded = FtFont::load(subset);
    ASSERT_TRUE(source && loaded);
    // Composite glyph 3 brings in its components 2 and 1, so the subset has five glyphs,
    // renumbered in the order of the list.
    ASSERT_EQ(loaded->numGlyphs(), 5);
    const unsigned sourceOf[] = {0, 0, 3, 2, 1};
    for (unsigned g = 0; g < 5; ++g) {
        GlyphShape want, got;
        ASSERT_TRUE(source->shape(sourceOf[g], want));
        ASSERT_TRUE(loaded->shape(g, got));
        EXPECT_EQ(got, want) << "subset glyph " << g;
    }
}

TEST(FontSubset, LocaListedBeforeGlyfIsWrittenAfterIt)
{
    FontFixture fx;
    fx.order = {"head", "hhea", "maxp", "loca", "post", "cmap", "hmtx", "glyf"};
    auto ff = openFixture(fx.bytes());
    ASSERT_TRUE(ff);
    std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"A");
    ASSERT_FALSE(subset.empty());
    auto dir = directory(subset);
    ASSERT_TRUE(dir.count("loca") && dir.count("glyf"));
    // The source lists loca before glyf, yet the subset places loca after glyf and at the very
    // end; its 24 bytes are six 4-byte offsets, one per glyph of 0, 0, 3, 2, 1 plus the end of the
    // last.
    EXPECT_GT(dir["loca"].offset, dir["glyf"].offset);
    EXPECT_EQ(uint64_t(dir["loca"].offset) + dir["loca"].length, subset.size()) << "loca is the last table";
    EXPECT_EQ(dir["loca"].length, 4u * 6); // five glyphs, long offsets
    auto source = FtFont::load(ff->data);
    auto loaded = FtFont::load(subset);
    ASSERT_TRUE(source && loaded);
    GlyphShape want, got;
    ASSERT_TRUE(source->shape(3, want));
    ASSERT_TRUE(loaded->shape(2, got));
    EXPECT_EQ(got, want);
}

TEST(FontSubset, WidthsAreThousandthsOfTheEm)
{
    auto ff = openLiberation();
    ASSERT_TRUE(ff);
    // Widths are asked for after the subset for "A " is written; for 'A', 1366 * 1000 / 2048 =
    // 666.99 becomes 666.
    ASSERT_FALSE(fontFileWriteEmbeded(*ff, u"A ").empty());
    EXPECT_EQ(fontFileGetCharWidth(*ff, 'A'), 666); // 1366 / 2048 em, truncated
    EXPECT_EQ(fontFileGetCharWidth(*ff, ' '), 277);
    EXPECT_EQ(fontFileGetCharWidth(*ff, 0x80), 556); // the euro sign of code page 1252
}

TEST(FontSubset, CorruptedFontsFailCleanly)
{
    struct Case {
        const char* name;
        std::function<void(FontFixture&)> corrupt;
        bool subsetWritten; // a damage the reader can live with still gives a font
    };
    // Offsets follow the fixture's layout: loca entries are 4 bytes, so 12 and 16 are the start
    // and end of glyph 3; glyf byte 72 is glyph 2's component index (glyphs 0 and 1 are 30 bytes
    // each, then 10 header and 2 flag bytes), and 3 there makes glyphs 2 and 3 refer to each
    // other; cmap bytes 14, 18 and 40 are the format 4 subtable's length, segCountX2 and first
    // idRangeOffset; head byte 18 is unitsPerEm.
    const Case cases[] = {
        {"loca truncated to two entries", [](FontFixture& f) { f.lengthOverride["loca"] = 8; }, false},
        {"glyph offset past the end of glyf",
         [](FontFixture& f) { FontFixture::put32(f.tables["loca"], 16, 0x00FFFFF0); }, false},
        {"loca offsets going backwards", [](FontFixture& f) { FontFixture::put32(f.tables["loca"], 12, 0x7000); }, false},
        {"glyf table past the end of the file", [](FontFixture& f) { f.offsetOverride["glyf"] = 0x7FFFFFF0; }, false},
        {"composite records run past the glyph",
         [](FontFixture& f) {
             // Pulls glyph 3's end back by 6 bytes, cutting off its last component record (flags,
             // glyph index and two byte arguments), while the earlier record's MORE_COMPONENTS
             // flag still asks for it.
             auto& loca = f.tables["loca"];
             uint32_t end = uint32_t(loca[16]) << 24 | loca[17] << 16 | loca[18] << 8 | loca[19];
             FontFixture::put32(loca, 16, end - 6);
         },
         false},
        {"cmap segment count beyond the subtable", [](FontFixture& f) { FontFixture::put16(f.tables["cmap"], 18, 0xFFFE); },
         true},
        {"cmap range offset outside the subtable", [](FontFixture& f) { FontFixture::put16(f.tables["cmap"], 40, 0x7FF0); },
         true},
        {"cmap subtable longer than the table", [](FontFixture& f) { FontFixture::put16(f.tables["cmap"], 14, 0xFFF0); },
         false},
        {"component cycle", [](FontFixture& f) { FontFixture::put16(f.tables["glyf"], 30 + 30 + 12, 3); }, true},
        {"hmtx shorter than numberOfHMetrics", [](FontFixture& f) { f.lengthOverride["hmtx"] = 4; }, true},
        {"unitsPerEm zero", [](FontFixture& f) { FontFixture::put16(f.tables["head"], 18, 0); }, false},
        {"maxp without numGlyphs", [](FontFixture& f) { f.lengthOverride["maxp"] = 4; }, false},
        {"post too short", [](FontFixture& f) { f.lengthOverride["post"] = 16; }, false},
        {"no head table", [](FontFixture& f) { f.tables.erase("head"); }, false},
    };
    // A fresh fixture per case; a subset that is written must also load in FreeType.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FontFixture fx;
        c.corrupt(fx);
        auto ff = openFixture(fx.bytes());
        std::vector<uint8_t> subset;
        if (ff)
            subset = fontFileWriteEmbeded(*ff, u"A");
        EXPECT_EQ(!subset.empty(), c.subsetWritten);
        if (!subset.empty()) {
            EXPECT_TRUE(FtFont::load(subset));
        }
    }
    // Truncations of the whole file at every length never read past the data.
    const std::vector<uint8_t> whole = FontFixture().bytes();
    // Every seventh length from 0 is opened and, when it opens, subset; only a crash or a
    // sanitizer report fails here.
    for (size_t n = 0; n < whole.size(); n += 7) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
        auto ff = openFixture(cut);
        if (ff)
            fontFileWriteEmbeded(*ff, u"A");
    }
}

namespace {

// A table the reader needed while opening can still be missing when the subset is written (the
// directory is read again then): its tag is made unknown in the opened font's data.
void hideTable(FontFile& ff, const char* tag)
{
    // Reads numTables at the directory plus 4 and walks the 16-byte records from plus 12, as
    // directory() does; the first tag byte becomes 'X' in each match, leaving offsets and data as
    // they were.
    uint16_t count = 0;
    readU16(ff.data, ff.directoryOffset + 4, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* record = ff.data.data() + ff.directoryOffset + 12 + 16 * i;
        if (std::memcmp(record, tag, 4) == 0)
            record[0] = 'X';
    }
}

} // namespace

TEST(FontSubset, AFailureTracesWhatWentWrong)
{
    struct Case {
        const char* name;
        const char* hidden;
        std::u16string_view chars;
        const char* trace;
    };
    const Case cases[] = {
        {"a drawn glyph cannot be read", "glyf", u"A", "a glyph of the text, or a component of one, cannot be read"},
        {"nothing drawn, no glyf table", "glyf", u"", "the font has no glyf table"},
        {"no head table", "head", u"A", "the font has no head table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ff = openFixture(FontFixture().bytes());
        ASSERT_TRUE(ff);
        hideTable(*ff, c.hidden);
        std::string traces;
        // The sink is reset right after the write, so later code does not append into this local
        // string.
        setDiagSink([&](DiagKind, std::string_view text) { traces.append(text).append("\n"); });
        const bool written = !fontFileWriteEmbeded(*ff, c.chars).empty();
        setDiagSink(nullptr);
        EXPECT_FALSE(written);
        // The trace must give the cause behind the writer's prefix, and not an allocation failure
        // instead.
        EXPECT_NE(traces.find(std::string("fontFileWriteEmbeded - ") + c.trace), std::string::npos) << traces;
        EXPECT_EQ(traces.find("unable to alloc"), std::string::npos) << traces;
    }
}

TEST(FontSubset, UnicodeToSingleByte)
{
    struct Case {
        uint32_t ch;
        uint8_t code;
        int codePage;
    };
    const Case cases[] = {
        {'A', 'A', 1252},   {0xE9, 0xE9, 1252},   {0x20AC, 0x80, 1252}, // euro: 1252 wins over 1250..1258
        {0x0160, 0x8A, 1252}, {0x0141, 0xA3, 1250}, {0x0416, 0xC6, 1251}, // Š, Ł, Ж
        {0x4E00, 0, 1252},  {0xFFFF, 0, 1252},
    };
    for (const Case& c : cases) {
        int page = 0;
        EXPECT_EQ(unicodeToSingleByte(c.ch, page), c.code) << std::hex << c.ch;
        if (c.code) {
            EXPECT_EQ(page, c.codePage) << std::hex << c.ch;
        }
    }
    // With a table and true as the last arguments, a new character here gets the next free code
    // from 33 and a repeated one its earlier code; 300 more characters then use up the 256-entry
    // table, and the next gets 0.
    std::array<uint16_t, 256> table{};
    int page = 0;
    EXPECT_EQ(unicodeToSingleByte(500, page, &table, true), 33);
    EXPECT_EQ(unicodeToSingleByte(7, page, &table, true), 34);
    EXPECT_EQ(unicodeToSingleByte(500, page, &table, true), 33);
    for (uint16_t g = 1000; g < 1300; ++g)
        unicodeToSingleByte(g, page, &table, true);
    EXPECT_EQ(unicodeToSingleByte(2000, page, &table, true), 0) << "a full table gives code 0";
}

TEST(FontSubset, CharsetToUnicode)
{
    // Charset 0 decodes as code page 1252 (0x80 is the euro), 204 as Cyrillic, 238 as Central
    // European, and 2 gives each byte the same code point.
    EXPECT_EQ(charsetToUnicode("a\x80\xe9", 0), u"a\u20ac\u00e9");
    EXPECT_EQ(charsetToUnicode("\xc0", 204), u"\u0410");
    EXPECT_EQ(charsetToUnicode("\xa3", 238), u"\u0141");
    EXPECT_EQ(charsetToUnicode("\x80\xff", 2), u"\u0080\u00ff");
    EXPECT_EQ(charsetToUnicode("\xc0", 128), u"\u00c0") << "East Asian sets fall back to 1252";
}
