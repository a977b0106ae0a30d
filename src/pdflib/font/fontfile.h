// A TrueType font read from its file and written back as a subset with one 8-bit character map, for
// embedding the glyphs a signature appearance draws. Every read is bounded by the font data: a damaged
// font fails with a trace on the diagnostics channel, never with a read past the data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The description a font is opened by (what GDI's LOGFONTA carries, plus the subset's own name).
struct FontDescription {
    std::string faceName;        // family looked up, e.g. "Arial"
    std::string fontName;        // name written into the subset's name table
    int weight = 0;              // above 600 is bold
    bool italic = false;
    bool preferFormat0 = false;  // use the format-0 cmap even when a format-4 one exists
    bool customEncoding = false; // callers pass glyph numbers; codes are handed out on first use
};

struct FontTableEntry {
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct FontFile {
    FontDescription logFont;
    std::string name;     // requested face name, then the full name (name 4)
    std::string fontName; // for the subset's name table
    bool bold = false;
    bool italic = false;
    bool customEncoding = false;
    bool preferFormat0 = false;
    std::array<uint16_t, 256> customTable{};

    std::vector<uint8_t> data;           // the whole font file
    std::vector<uint32_t> collectionOffsets;
    uint32_t directoryOffset = 0;        // table directory of the current font

    uint16_t unitsPerEm = 0;
    int16_t indexToLocFormat = 0;        // 1: 32-bit loca offsets
    uint16_t numGlyphs = 0;
    uint16_t numberOfHMetrics = 0;
    uint32_t postVersion = 0;
    int32_t italicAngle = 0;
    uint32_t isFixedPitch = 0;
    std::vector<uint8_t> os2;            // first 78 bytes (fewer for old versions)
    std::vector<uint16_t> widths;        // advance per glyph
    std::vector<uint8_t> cmap0, cmap4;   // subtables as read
    std::array<uint16_t, 256> codeToGlyph{};
};

// Opens the installed TrueType font of the description (fontconfig); null when there is none, it is
// not TrueType, or it cannot be read.
std::unique_ptr<FontFile> fontFileOpen(const FontDescription& description);
// Same over font bytes already in memory (a file or a test's fixture).
std::unique_ptr<FontFile> fontFileOpenData(const FontDescription& description, std::vector<uint8_t> data);
bool fontFileInit(FontFile& ff);
void fontFileClose(std::unique_ptr<FontFile> ff) noexcept;

// Bytes copied, at most `length`; 0 when `offset` is past the data.
int64_t fontFileReadData(const FontFile& ff, uint64_t offset, uint8_t* buffer, uint64_t length) noexcept;
// The table's place in the data; false (offset and length 0) when it is missing or lies outside.
bool fontFileReadTable(const FontFile& ff, std::string_view tag, FontTableEntry& entry) noexcept;
// The bytes of glyph `glyph`, empty for an empty glyph; false for a glyph that does not exist or
// whose loca entries point outside glyf.
bool fontFileReadGlyf(const FontFile& ff, uint32_t glyph, std::vector<uint8_t>& out);
// Glyph of a Unicode character through the font's cmap (0 when none).
uint16_t fontFileGlyphOfChar(const FontFile& ff, uint32_t ch) noexcept;

// Advance of an 8-bit code in thousandths of the em.
int fontFileGetCharWidth(const FontFile& ff, int code) noexcept;

// The subset holding the glyphs of `chars` (Unicode characters, or glyph numbers for a custom
// encoding); empty on failure.
std::vector<uint8_t> fontFileWriteEmbeded(FontFile& ff, std::u16string_view chars);

// The single-byte code of a character (0 when none) and the code page it belongs to.
uint8_t unicodeToSingleByte(uint32_t ch, int& codePage, std::array<uint16_t, 256>* customTable = nullptr,
                            bool customEncoding = false) noexcept;
// Bytes of a GDI character set to UTF-16.
std::u16string charsetToUnicode(std::string_view bytes, int charset);

// Internal steps shared by the reader and the writer.
namespace fontdetail {
bool readU16(const std::vector<uint8_t>& d, uint64_t off, uint16_t& v) noexcept;
bool readU32(const std::vector<uint8_t>& d, uint64_t off, uint32_t& v) noexcept;
uint32_t tableChecksum(const uint8_t* p, size_t length) noexcept;
void trace(const char* text);
// Source glyphs of a subset: two copies of glyph 0, then the glyphs in order of first use, with the
// components of composites at every level; `used` marks the codes drawn.
bool collectGlyphs(FontFile& ff, std::u16string_view chars, std::vector<uint16_t>& list, std::array<bool, 256>& used);
constexpr size_t maxSubsetGlyphs = 1000;
} // namespace fontdetail
