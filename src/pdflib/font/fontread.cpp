// Reading the tables of a TrueType font. Every offset comes from the file, so every read goes through
// the bounded helpers below.
#include "pdflib/font/fontfile.h"

#include "base/diag.h"
#include "platform/font/fontlookup.h"

#include <algorithm>
#include <cstring>

namespace fontdetail {

// Reads a big-endian 16-bit value; false, leaving `v` unchanged, when fewer than two bytes remain
// at `off`.
bool readU16(const std::vector<uint8_t>& d, uint64_t off, uint16_t& v) noexcept
{
    // The first test keeps `d.size() - off` from wrapping around when `off` lies past the end.
    if (off > d.size() || d.size() - off < 2)
        return false;
    v = static_cast<uint16_t>(d[off] << 8 | d[off + 1]);
    return true;
}

// Reads a big-endian 32-bit value under the same bounds rule as readU16.
bool readU32(const std::vector<uint8_t>& d, uint64_t off, uint32_t& v) noexcept
{
    if (off > d.size() || d.size() - off < 4)
        return false;
    v = uint32_t(d[off]) << 24 | uint32_t(d[off + 1]) << 16 | uint32_t(d[off + 2]) << 8 | d[off + 3];
    return true;
}

// Sums the bytes as big-endian 32-bit words, wrapping modulo 2^32. A final partial word is padded
// with zero bytes, e.g. bytes 01 02 03 04 05 sum to 0x01020304 + 0x05000000 = 0x06020304.
uint32_t tableChecksum(const uint8_t* p, size_t length) noexcept
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = word << 8 | (i + k < length ? p[i + k] : 0);
        sum += word;
    }
    return sum;
}

void trace(const char* text) { outputDebugString(text); }

} // namespace fontdetail

using namespace fontdetail;

namespace {

// fontFileReadTable searches at most this many directory records, so a table listed after them is
// never found.
constexpr uint32_t maxDirectoryRecords = 40;

// Copies a whole table after fontFileReadTable has checked that it lies inside the data. A table
// shorter than `minLength` is refused, so each reader's fixed-offset reads inside the copy cannot
// fail for lack of bytes.
bool readTableBytes(const FontFile& ff, const char* tag, std::vector<uint8_t>& out, uint32_t minLength)
{
    FontTableEntry e;
    if (!fontFileReadTable(ff, tag, e) || e.length < minLength)
        return false;
    out.assign(ff.data.begin() + e.offset, ff.data.begin() + e.offset + e.length);
    return true;
}

// Takes unitsPerEm from offset 18 and indexToLocFormat from offset 50 of head.
bool readHead(FontFile& ff)
{
    std::vector<uint8_t> t;
    uint16_t upem = 0, locFormat = 0;
    if (!readTableBytes(ff, "head", t, 54) || !readU16(t, 18, upem) || !readU16(t, 50, locFormat)) {
        trace("reading head table failed");
        return false;
    }
    // A zero em would divide every width by zero; loca formats other than 0 and 1 do not exist.
    if (upem == 0 || locFormat > 1) {
        trace("reading head table failed");
        return false;
    }
    ff.unitsPerEm = upem;
    ff.indexToLocFormat = static_cast<int16_t>(locFormat);
    return true;
}

// numGlyphs sits at offset 4 of maxp. A font with no glyphs fails here.
bool readMaxp(FontFile& ff)
{
    std::vector<uint8_t> t;
    if (!readTableBytes(ff, "maxp", t, 6) || !readU16(t, 4, ff.numGlyphs) || ff.numGlyphs == 0) {
        trace("reading maxp table failed");
        return false;
    }
    return true;
}

// numberOfHMetrics sits at offset 34 of hhea.
bool readHhea(FontFile& ff)
{
    std::vector<uint8_t> t;
    if (!readTableBytes(ff, "hhea", t, 36) || !readU16(t, 34, ff.numberOfHMetrics)) {
        trace("reading hhea table failed");
        return false;
    }
    return true;
}

bool readPost(FontFile& ff)
{
    std::vector<uint8_t> t;
    uint32_t angle = 0;
    if (!readTableBytes(ff, "post", t, 32) || !readU32(t, 0, ff.postVersion) || !readU32(t, 4, angle) ||
        !readU32(t, 12, ff.isFixedPitch)) {
        trace("reading post table failed");
        return false;
    }
    // The angle is read unsigned and reinterpreted as a signed 16.16 value, so a negative slant
    // keeps its sign.
    ff.italicAngle = static_cast<int32_t>(angle);
    return true;
}

bool readOs2(FontFile& ff)
{
    FontTableEntry e;
    if (!fontFileReadTable(ff, "OS/2", e))
        return false;
    // A table shorter than 78 bytes is kept whole; a longer one is cut to 78.
    uint32_t n = std::min<uint32_t>(e.length, 78);
    ff.os2.assign(ff.data.begin() + e.offset, ff.data.begin() + e.offset + n);
    return true;
}

} // namespace

// hmtx holds numberOfHMetrics pairs of 4 bytes (advance, side bearing); glyphs past them repeat
// the last advance. With 5 glyphs and 3 metrics, widths are a0 a1 a2 a2 a2. This needs numGlyphs
// and numberOfHMetrics, so it runs after readMaxp and readHhea.
bool fontFileGetWidths(FontFile& ff)
{
    FontTableEntry e;
    if (ff.numberOfHMetrics == 0) {
        trace("fontFileGetWidths failed 1\n");
        return false;
    }
    // Checking that whole pairs cover numberOfHMetrics puts every advance read below inside the
    // table.
    if (!fontFileReadTable(ff, "hmtx", e) || e.length / 4 < ff.numberOfHMetrics) {
        trace("fontFileGetWidths failed 2\n");
        return false;
    }
    ff.widths.assign(ff.numGlyphs, 0);
    uint16_t last = 0;
    for (uint32_t g = 0; g < ff.numGlyphs; ++g) {
        if (g < ff.numberOfHMetrics)
            readU16(ff.data, uint64_t(e.offset) + 4 * g, last); // inside the table, checked above
        ff.widths[g] = last;
    }
    return true;
}

// Scans the 8-byte encoding records that start at offset 4, keeping format 0 and format 4
// subtables. A later subtable of the same format replaces an earlier one. Format 0 needs 262
// bytes: a 6-byte header plus 256 glyph bytes.
bool fontFileReadCmapTable(FontFile& ff)
{
    FontTableEntry e;
    uint16_t count = 0;
    if (!fontFileReadTable(ff, "cmap", e) || !readU16(ff.data, uint64_t(e.offset) + 2, count)) {
        trace("reading cmap table failed");
        return false;
    }
    const uint64_t end = uint64_t(e.offset) + e.length;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t sub = 0;
        uint64_t rec = uint64_t(e.offset) + 4 + 8 * i;
        // A record that does not fit in the table ends the scan, not just this record.
        if (rec + 8 > end || !readU32(ff.data, rec + 4, sub))
            break;
        uint64_t at = uint64_t(e.offset) + sub;
        uint16_t format = 0, length = 0;
        if (!readU16(ff.data, at, format) || format > 6 || !readU16(ff.data, at + 2, length))
            continue;
        if ((format != 0 && format != 4) || at + length > end || length < (format == 0 ? 262 : 16))
            continue; // a subtable that overruns the cmap table is ignored, not trusted
        auto& dest = format == 0 ? ff.cmap0 : ff.cmap4;
        dest.assign(ff.data.begin() + at, ff.data.begin() + at + length);
    }
    if (ff.cmap0.empty() && ff.cmap4.empty()) {
        trace("reading cmap table failed");
        return false;
    }
    return true;
}

// Records are 12 bytes from offset 6, and strings lie at the storage offset plus each record's
// offset. Only the first full-name record (id 4) on platform 1 or 3 is used. A string that
// overruns the table fails the read rather than trying later records.
bool fontFileReadNameTable(FontFile& ff)
{
    FontTableEntry e;
    uint16_t count = 0, storage = 0;
    if (!fontFileReadTable(ff, "name", e) || !readU16(ff.data, uint64_t(e.offset) + 2, count) ||
        !readU16(ff.data, uint64_t(e.offset) + 4, storage))
        return false;
    const uint64_t end = uint64_t(e.offset) + e.length;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t rec = uint64_t(e.offset) + 6 + 12 * i;
        uint16_t platform = 0, nameId = 0, length = 0, offset = 0;
        if (rec + 12 > end)
            break;
        readU16(ff.data, rec, platform);
        readU16(ff.data, rec + 6, nameId);
        readU16(ff.data, rec + 8, length);
        readU16(ff.data, rec + 10, offset);
        if ((platform != 1 && platform != 3) || nameId != 4)
            continue;
        uint64_t at = uint64_t(e.offset) + storage + offset;
        if (at + length > end)
            return false;
        std::string full;
        if (platform == 1) {
            full.assign(ff.data.begin() + at, ff.data.begin() + at + length);
        } else {
            // Platform 3 strings are UTF-16BE; only the low byte of each unit is kept, so 00 41 00
            // 72 gives "Ar". At most 201 characters are taken.
            for (uint32_t k = 0; k + 1 < length && full.size() < 201; k += 2)
                full.push_back(static_cast<char>(ff.data[at + k + 1]));
        }
        ff.name = full;
        return true;
    }
    return false;
}

int64_t fontFileReadData(const FontFile& ff, uint64_t offset, uint8_t* buffer, uint64_t length) noexcept
{
    if (offset >= ff.data.size())
        return 0;
    uint64_t n = std::min<uint64_t>(length, ff.data.size() - offset);
    // A short read is traced but still copies and returns the bytes that exist.
    if (n < length)
        trace("fontFileReadData: short read");
    std::memcpy(buffer, ff.data.data() + offset, n);
    return static_cast<int64_t>(n);
}

// Directory records are 16 bytes from offset 12: tag, checksum, offset, length. Tags compare byte
// for byte, so "cvt " needs its space. The first matching record decides; a bad one fails without
// looking further.
bool fontFileReadTable(const FontFile& ff, std::string_view tag, FontTableEntry& entry) noexcept
{
    entry = {};
    uint16_t count = 0;
    if (tag.size() != 4 || !readU16(ff.data, uint64_t(ff.directoryOffset) + 4, count))
        return false;
    for (uint32_t i = 0; i < std::min<uint32_t>(count, maxDirectoryRecords); ++i) {
        uint64_t rec = uint64_t(ff.directoryOffset) + 12 + 16 * i;
        if (rec + 16 > ff.data.size())
            break;
        if (std::memcmp(ff.data.data() + rec, tag.data(), 4) != 0)
            continue;
        uint32_t offset = 0, length = 0;
        readU32(ff.data, rec + 8, offset);
        readU32(ff.data, rec + 12, length);
        // Offset 0 would point at the offset table itself. The 64-bit sum cannot wrap past the
        // data size.
        if (offset == 0 || uint64_t(offset) + length > ff.data.size()) {
            trace("fontFileReadTable failed offset == 0");
            return false;
        }
        entry = {offset, length};
        return true;
    }
    trace("fontFileReadTable failed offset == 0");
    return false;
}

// Entries `glyph` and `glyph + 1` of loca bracket the glyph in glyf. Equal entries mean an empty
// glyph, and the function returns true with `out` empty.
bool fontFileReadGlyf(const FontFile& ff, uint32_t glyph, std::vector<uint8_t>& out)
{
    out.clear();
    if (glyph >= ff.numGlyphs) {
        std::string text = "glyf " + std::to_string(glyph) + " not present\n";
        trace(text.c_str());
        return false;
    }
    FontTableEntry loca, glyf;
    if (!fontFileReadTable(ff, "loca", loca) || !fontFileReadTable(ff, "glyf", glyf)) {
        trace("reading loca table failed");
        return false;
    }
    uint32_t start = 0, end = 0;
    const bool isLong = ff.indexToLocFormat == 1;
    const uint64_t entrySize = isLong ? 4 : 2;
    // A truncated loca table has no entry g + 1: that is a failure, not a read past the table.
    if ((uint64_t(glyph) + 2) * entrySize > loca.length) {
        trace("reading loca table failed");
        return false;
    }
    // The size check above puts both entries inside loca, so these reads cannot fail.
    const uint64_t at = loca.offset + uint64_t(glyph) * entrySize;
    if (isLong) {
        readU32(ff.data, at, start);
        readU32(ff.data, at + 4, end);
    } else {
        uint16_t s = 0, e = 0;
        readU16(ff.data, at, s);
        readU16(ff.data, at + 2, e);
        // Short loca entries store half the byte offset, e.g. 0x0010 and 0x0018 give bytes 32 to
        // 48 of glyf.
        start = uint32_t(s) * 2;
        end = uint32_t(e) * 2;
    }
    if (start > end || end > glyf.length) {
        std::string text = "glyf " + std::to_string(glyph) + " not present\n";
        trace(text.c_str());
        return false;
    }
    out.assign(ff.data.begin() + glyf.offset + start, ff.data.begin() + glyf.offset + end);
    return true;
}

namespace {

// Format 4 layout: segCountX2 at 6, endCodes from 14, then after a 2-byte pad the startCode,
// idDelta and idRangeOffset arrays, each segCountX2 bytes. The first segment whose end is at least
// `ch` decides. If `ch` is below that segment's start, nothing maps. Adding the delta wraps modulo
// 65536, e.g. 0x41 + 0xFFE3 gives glyph 36.
uint16_t glyphFromFormat4(const std::vector<uint8_t>& t, uint32_t ch) noexcept
{
    uint16_t segX2 = 0;
    if (ch > 0xFFFF || !readU16(t, 6, segX2) || segX2 == 0 || segX2 % 2 != 0)
        return 0;
    const uint64_t ends = 14, starts = 16 + uint64_t(segX2), deltas = starts + segX2, ranges = deltas + segX2;
    for (uint32_t s = 0; s < segX2 / 2u; ++s) {
        uint16_t endCode = 0;
        if (!readU16(t, ends + 2 * s, endCode))
            return 0;
        if (endCode < ch)
            continue;
        uint16_t startCode = 0, delta = 0, range = 0;
        if (!readU16(t, starts + 2 * s, startCode) || !readU16(t, deltas + 2 * s, delta) ||
            !readU16(t, ranges + 2 * s, range) || ch < startCode)
            return 0;
        if (range == 0)
            return static_cast<uint16_t>(ch + delta);
        uint16_t glyph = 0;
        // A range offset counts from its own idRangeOffset entry, which is why the entry's
        // position is added.
        if (!readU16(t, ranges + 2 * s + range + 2 * uint64_t(ch - startCode), glyph))
            return 0; // a range offset pointing outside the subtable maps nothing
        return glyph == 0 ? 0 : static_cast<uint16_t>(glyph + delta);
    }
    return 0;
}

} // namespace

// Format 4 is used unless preferFormat0 is set and a format-0 table exists. Format 0 covers only
// codes below 256, at byte 6 + ch. Any glyph past numGlyphs becomes 0.
uint16_t fontFileGlyphOfChar(const FontFile& ff, uint32_t ch) noexcept
{
    uint16_t glyph = 0;
    if (!ff.cmap4.empty() && !(ff.preferFormat0 && !ff.cmap0.empty()))
        glyph = glyphFromFormat4(ff.cmap4, ch);
    else if (!ff.cmap0.empty() && ch < 256)
        glyph = ff.cmap0[6 + ch];
    return glyph < ff.numGlyphs ? glyph : 0;
}

int fontFileGetCharWidth(const FontFile& ff, int code) noexcept
{
    if (ff.widths.empty() || ff.unitsPerEm == 0 || code < 0 || code > 255)
        return 0;
    uint16_t glyph = ff.codeToGlyph[code];
    // A glyph outside the widths falls back to glyph 0's advance.
    uint32_t w = glyph < ff.widths.size() ? ff.widths[glyph] : ff.widths[0];
    // Scales font units to thousandths of the em, e.g. 1229 units at 2048 per em gives 600.
    return static_cast<int>(w * 1000 / ff.unitsPerEm);
}

// Order matters: maxp and hhea feed the widths, head gives unitsPerEm, and the cmap must be read
// before codeToGlyph is filled. A missing OS/2 table is ignored.
bool fontFileInit(FontFile& ff)
{
    if (!readMaxp(ff) || !readHhea(ff) || !readPost(ff))
        return false;
    if (!fontFileGetWidths(ff))
        trace("fontFileGetWidths failed\n"); // the subset can still be written; widths read as 0
    readOs2(ff);
    if (!readHead(ff))
        return false;
    // A name already set, such as the one chosen in a collection, is not replaced.
    if (ff.name.empty())
        fontFileReadNameTable(ff);
    if (!fontFileReadCmapTable(ff))
        return false;
    // Every code measures as the character it shows in code page 1252 until a subset fixes its glyph.
    for (int c = 0; c < 256; ++c) {
        std::string byte(1, static_cast<char>(c));
        std::u16string u = charsetToUnicode(byte, 0);
        // With a custom encoding every code starts at glyph 0 until collectGlyphs assigns one.
        ff.codeToGlyph[c] = ff.customEncoding ? 0 : fontFileGlyphOfChar(ff, u.empty() ? 0 : u[0]);
    }
    return true;
}

// Keeps the bytes and the description but reads no tables; fontFileInit must follow. A font that
// is not a collection uses the directory at offset 0.
std::unique_ptr<FontFile> fontFileOpenData(const FontDescription& description, std::vector<uint8_t> data)
{
    auto ff = std::make_unique<FontFile>();
    ff->logFont = description;
    ff->name = description.faceName;
    ff->fontName = description.fontName;
    ff->bold = description.weight > 600;
    ff->italic = description.italic;
    ff->customEncoding = description.customEncoding;
    ff->preferFormat0 = description.preferFormat0;
    ff->data = std::move(data);
    // A collection header holds the font count at 8 and up to 256 directory offsets from 12.
    if (ff->data.size() >= 12 && std::memcmp(ff->data.data(), "ttcf", 4) == 0) {
        uint32_t count = 0;
        readU32(ff->data, 8, count);
        for (uint32_t i = 0; i < std::min<uint32_t>(count, 256); ++i) {
            uint32_t off = 0;
            if (!readU32(ff->data, 12 + 4 * uint64_t(i), off))
                break;
            ff->collectionOffsets.push_back(off);
        }
        // The font of the collection whose full name starts with the requested face name.
        bool found = false;
        for (uint32_t off : ff->collectionOffsets) {
            ff->directoryOffset = off;
            ff->name.clear();
            if (fontFileReadNameTable(*ff) &&
                ff->name.compare(0, description.faceName.size(), description.faceName) == 0) {
                found = true;
                break;
            }
        }
        // No match, or a collection with no offsets, yields null.
        if (!found)
            return nullptr;
    }
    uint16_t count = 0;
    // The chosen directory must list at least one table.
    if (!readU16(ff->data, uint64_t(ff->directoryOffset) + 4, count) || count == 0)
        return nullptr;
    return ff;
}

std::unique_ptr<FontFile> fontFileOpen(const FontDescription& description)
{
    // The lookup asks for bold when the weight is above 600, the same rule fontFileOpenData uses.
    auto match = findTrueTypeFont({description.faceName, description.weight > 600, description.italic});
    if (!match) {
        trace("creatfont failed. no TrueType font matches\n");
        return nullptr;
    }
    std::vector<uint8_t> data;
    if (!readFontFile(match->path, data))
        return nullptr;
    return fontFileOpenData(description, std::move(data));
}

// Destroys the font, and its copy of the font bytes with it.
void fontFileClose(std::unique_ptr<FontFile> ff) noexcept { ff.reset(); }
