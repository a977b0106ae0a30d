// Writing the subset of a TrueType font: only the glyphs drawn (and the components of composite
// glyphs), a new name table, a single 8-bit cmap, and every checksum recomputed.
#include "pdflib/font/fontfile.h"

#include "base/text.h"

#include <algorithm>
#include <cstring>

using namespace fontdetail;

namespace {

constexpr uint16_t argsAreWords = 0x0001;
constexpr uint16_t weHaveAScale = 0x0008;
constexpr uint16_t moreComponents = 0x0020;
constexpr uint16_t weHaveXYScale = 0x0040;
constexpr uint16_t weHaveTwoByTwo = 0x0080;

// Offsets (inside the glyph) of the component glyph numbers of a composite glyph; empty for a simple
// glyph. False when the component records run past the glyph.
bool componentOffsets(const std::vector<uint8_t>& glyph, std::vector<size_t>& at)
{
    at.clear();
    uint16_t contours = 0;
    if (glyph.size() < 10 || !readU16(glyph, 0, contours) || static_cast<int16_t>(contours) >= 0)
        return true;
    size_t pos = 10;
    uint16_t flags = 0;
    do {
        uint16_t index = 0;
        if (!readU16(glyph, pos, flags) || !readU16(glyph, pos + 2, index))
            return false;
        at.push_back(pos + 2);
        // flags and glyph index, then two arguments of a byte or a word each, then the transform
        pos += 4 + ((flags & argsAreWords) ? 4 : 2);
        if (flags & weHaveAScale)
            pos += 2;
        else if (flags & weHaveXYScale)
            pos += 4;
        else if (flags & weHaveTwoByTwo)
            pos += 8;
        if (pos > glyph.size())
            return false;
    } while (flags & moreComponents);
    return true;
}

// Appends `glyph` and, for a composite, its components at every level. Each glyph is walked only when
// it first joins the list, so a cycle of components ends.
bool addGlyph(const FontFile& ff, uint16_t glyph, std::vector<uint16_t>& list)
{
    std::vector<uint16_t> pending{glyph};
    std::vector<uint8_t> bytes;
    std::vector<size_t> at;
    while (!pending.empty()) {
        uint16_t g = pending.back();
        pending.pop_back();
        if (std::find(list.begin(), list.end(), g) != list.end())
            continue;
        if (list.size() >= maxSubsetGlyphs)
            return true; // a full list keeps the first glyphs
        if (!fontFileReadGlyf(ff, g, bytes))
            return false;
        list.push_back(g);
        if (!componentOffsets(bytes, at))
            return false;
        for (auto it = at.rbegin(); it != at.rend(); ++it) {
            uint16_t component = 0;
            readU16(bytes, *it, component);
            pending.push_back(component);
        }
    }
    return true;
}

class Out {
public:
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint32_t v)
    {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void put(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    void putU16At(size_t at, uint32_t v)
    {
        bytes[at] = static_cast<uint8_t>(v >> 8);
        bytes[at + 1] = static_cast<uint8_t>(v);
    }
    void putU32At(size_t at, uint32_t v)
    {
        putU16At(at, v >> 16);
        putU16At(at + 2, v & 0xFFFF);
    }
    void align4()
    {
        while (bytes.size() % 4)
            u8(0);
    }
};

uint16_t subsetNumber(const std::vector<uint16_t>& list, uint16_t glyph)
{
    auto it = std::find(list.begin(), list.end(), glyph);
    return it == list.end() ? 0 : static_cast<uint16_t>(it - list.begin());
}

// glyf: the listed glyphs in list order, component numbers rewritten to subset numbers.
bool doGlyfCopy(const FontFile& ff, const std::vector<uint16_t>& list, Out& out, std::vector<uint32_t>& loca)
{
    const size_t base = out.bytes.size();
    std::vector<uint8_t> glyph;
    std::vector<size_t> at;
    loca.clear();
    for (uint16_t g : list) {
        loca.push_back(static_cast<uint32_t>(out.bytes.size() - base));
        if (!fontFileReadGlyf(ff, g, glyph) || !componentOffsets(glyph, at)) {
            trace(formatString("fontFileWriteEmbeded - glyph %u cannot be read for the glyf table", unsigned(g))
                      .c_str());
            return false;
        }
        for (size_t pos : at) {
            uint16_t component = 0;
            readU16(glyph, pos, component);
            uint16_t n = subsetNumber(list, component);
            glyph[pos] = static_cast<uint8_t>(n >> 8);
            glyph[pos + 1] = static_cast<uint8_t>(n);
        }
        out.put(glyph.data(), glyph.size());
        if (out.bytes.size() % 2) // short loca offsets count words
            out.u8(0);
    }
    loca.push_back(static_cast<uint32_t>(out.bytes.size() - base));
    // Short offsets hold half the byte offset in 16 bits.
    if (ff.indexToLocFormat != 1 && loca.back() / 2 > 0xFFFF) {
        trace("fontFileWriteEmbeded - the subset's glyf table is too large for the font's short loca offsets");
        return false;
    }
    return true;
}

void writeLoca(const FontFile& ff, const std::vector<uint32_t>& loca, Out& out)
{
    for (uint32_t off : loca) {
        if (ff.indexToLocFormat == 1)
            out.u32(off);
        else
            out.u16(off / 2);
    }
}

void writeName(const FontFile& ff, Out& out)
{
    const char* style = ff.bold ? (ff.italic ? "Bold Italic" : "Bold") : (ff.italic ? "Italic" : "Regular");
    const std::string texts[6] = {ff.fontName, style, "Ravenquill : " + ff.fontName, ff.fontName, "Version 1.0",
                                  ff.fontName};
    std::string storage8;
    std::u16string storage16;
    struct Rec {
        uint16_t platform, encoding, language, id, length, offset;
    };
    std::vector<Rec> recs;
    for (uint16_t id = 1; id <= 6; ++id) {
        const std::string& t = texts[id - 1];
        recs.push_back({1, 0, 0, id, static_cast<uint16_t>(t.size()), static_cast<uint16_t>(storage8.size())});
        storage8 += t;
    }
    const size_t base16 = storage8.size();
    for (uint16_t id = 1; id <= 6; ++id) {
        std::u16string u = charsetToUnicode(texts[id - 1], 0);
        recs.push_back({3, 1, 1033, id, static_cast<uint16_t>(2 * u.size()),
                        static_cast<uint16_t>(base16 + 2 * storage16.size())});
        storage16 += u;
    }
    out.u16(0);
    out.u16(static_cast<uint32_t>(recs.size()));
    out.u16(static_cast<uint32_t>(6 + 12 * recs.size()));
    for (const Rec& r : recs) {
        out.u16(r.platform);
        out.u16(r.encoding);
        out.u16(r.language);
        out.u16(r.id);
        out.u16(r.length);
        out.u16(r.offset);
    }
    out.put(reinterpret_cast<const uint8_t*>(storage8.data()), storage8.size());
    for (char16_t c : storage16)
        out.u16(c);
}

void writeCmap(const FontFile& ff, const std::vector<uint16_t>& list, const std::array<bool, 256>& used, Out& out)
{
    out.u16(0); // version
    out.u16(1); // one encoding record: Macintosh, Roman
    out.u16(1);
    out.u16(0);
    out.u32(12);
    out.u16(6);   // format 6: trimmed table
    out.u16(522); // length
    out.u16(0);   // language
    out.u16(0);   // firstCode
    out.u16(256); // entryCount
    for (int code = 0; code < 256; ++code)
        out.u16(used[code] ? subsetNumber(list, ff.codeToGlyph[code]) : 0);
}

void writeHmtx(const FontFile& ff, const FontTableEntry& src, const std::vector<uint16_t>& list, Out& out)
{
    // Every subset glyph gets its own pair, so each keeps the advance and side bearing it has in the
    // source whatever its new number.
    for (uint16_t g : list) {
        uint16_t lsb = 0;
        uint64_t at = g < ff.numberOfHMetrics ? 4 * uint64_t(g) + 2
                                              : 4 * uint64_t(ff.numberOfHMetrics) + 2 * uint64_t(g - ff.numberOfHMetrics);
        if (at + 2 <= src.length)
            readU16(ff.data, src.offset + at, lsb);
        out.u16(g < ff.widths.size() ? ff.widths[g] : 0);
        out.u16(lsb);
    }
}

struct DirRecord {
    char tag[4];
    uint32_t checksum, offset, length;
};

// The subset as it is written: the offset table, then each kept table of the source in the source's
// order (loca after glyf, whose offsets it holds), then the directory and the checksums.
class SubsetWriter {
public:
    SubsetWriter(const FontFile& ff, const std::vector<uint16_t>& list, const std::array<bool, 256>& used)
        : ff_(ff), list_(list), used_(used)
    {
    }

    // Copies the source's offset table and leaves room for `records` directory records.
    void reserveDirectory(uint32_t records)
    {
        out_.bytes.resize(12 + 16 * size_t(records));
        std::memcpy(out_.bytes.data(), ff_.data.data() + ff_.directoryOffset, 12);
    }

    // Writes the source table `tag` when the subset keeps it; false when the font cannot be subset.
    bool copyTable(const char* tag);
    // The finished font: a loca the source had before glyf, the directory sorted by tag as readers
    // search it, every checksum. Empty when a table the subset needs is missing.
    std::vector<uint8_t> finish();

private:
    struct Table {
        const char* tag;
        uint32_t minLength;  // the fixed part the subset reads or rewrites
        bool (SubsetWriter::*write)(const FontTableEntry& src);
    };
    static const Table kKept[12];

    bool writeGlyf(const FontTableEntry&)
    {
        if (!doGlyfCopy(ff_, list_, out_, loca_))
            return false;
        glyfWritten_ = true;
        return true;
    }
    bool writeLoca(const FontTableEntry&)
    {
        ::writeLoca(ff_, loca_, out_);
        return true;
    }
    bool writeName(const FontTableEntry&)
    {
        ::writeName(ff_, out_);
        return true;
    }
    bool writeCmap(const FontTableEntry&)
    {
        ::writeCmap(ff_, list_, used_, out_);
        return true;
    }
    bool writeHmtx(const FontTableEntry& src)
    {
        ::writeHmtx(ff_, src, list_, out_);
        return true;
    }
    bool writePost(const FontTableEntry& src)
    {
        out_.u32(0x00030000);  // version 3: no glyph names
        out_.put(source(src) + 4, 28);
        return true;
    }
    // maxp and hhea: the source table with the subset's glyph count (numGlyphs, numberOfHMetrics).
    bool writeMaxp(const FontTableEntry& src) { return copyWithCount(src, 4); }
    bool writeHhea(const FontTableEntry& src) { return copyWithCount(src, 34); }
    bool writeHead(const FontTableEntry& src)
    {
        headAt_ = out_.bytes.size();
        copy(src);
        out_.putU32At(headAt_ + 8, 0);  // checkSumAdjustment is 0 while checksums are taken
        return true;
    }
    // cvt, fpgm, prep
    bool copy(const FontTableEntry& src)
    {
        out_.put(source(src), src.length);
        return true;
    }
    bool copyWithCount(const FontTableEntry& src, size_t countAt)
    {
        const size_t at = out_.bytes.size();
        copy(src);
        out_.putU16At(at + countAt, static_cast<uint32_t>(list_.size()));
        return true;
    }

    const uint8_t* source(const FontTableEntry& src) const { return ff_.data.data() + src.offset; }
    void begin(const char* tag);
    void end() { dir_.back().length = static_cast<uint32_t>(out_.bytes.size() - dir_.back().offset); }

    const FontFile& ff_;
    const std::vector<uint16_t>& list_;
    const std::array<bool, 256>& used_;
    Out out_;
    std::vector<DirRecord> dir_;
    std::vector<uint32_t> loca_;
    bool glyfWritten_ = false;
    bool locaPending_ = false;
    size_t headAt_ = 0;
};

const SubsetWriter::Table SubsetWriter::kKept[12] = {
    {"head", 54, &SubsetWriter::writeHead}, {"cvt ", 0, &SubsetWriter::copy},
    {"loca", 0, &SubsetWriter::writeLoca},  {"hhea", 36, &SubsetWriter::writeHhea},
    {"name", 0, &SubsetWriter::writeName},  {"glyf", 0, &SubsetWriter::writeGlyf},
    {"fpgm", 0, &SubsetWriter::copy},       {"cmap", 0, &SubsetWriter::writeCmap},
    {"prep", 0, &SubsetWriter::copy},       {"maxp", 6, &SubsetWriter::writeMaxp},
    {"post", 32, &SubsetWriter::writePost}, {"hmtx", 0, &SubsetWriter::writeHmtx},
};

void SubsetWriter::begin(const char* tag)
{
    out_.align4();
    DirRecord r{};
    std::memcpy(r.tag, tag, 4);
    r.offset = static_cast<uint32_t>(out_.bytes.size());
    dir_.push_back(r);
}

bool SubsetWriter::copyTable(const char* tag)
{
    const Table* table = std::find_if(std::begin(kKept), std::end(kKept),
                                      [&](const Table& t) { return std::memcmp(t.tag, tag, 4) == 0; });
    if (table == std::end(kKept))
        return true;
    FontTableEntry src;
    if (!fontFileReadTable(ff_, tag, src)) {
        trace(formatString("fontFileWriteEmbeded - the %s table lies outside the font", tag).c_str());
        return false;
    }
    if (src.length < table->minLength) {
        trace(formatString("fontFileWriteEmbeded - the %s table is too short", tag).c_str());
        return false;
    }
    if (table->write == &SubsetWriter::writeLoca && !glyfWritten_) {
        locaPending_ = true;
        return true;
    }
    begin(tag);
    if (!(this->*table->write)(src))
        return false;
    end();
    return true;
}

std::vector<uint8_t> SubsetWriter::finish()
{
    if (!glyfWritten_ || headAt_ == 0) {
        trace(glyfWritten_ ? "fontFileWriteEmbeded - the font has no head table"
                           : "fontFileWriteEmbeded - the font has no glyf table");
        return {};
    }
    if (locaPending_) {
        begin("loca");
        ::writeLoca(ff_, loca_, out_);
        end();
    }
    out_.align4();

    const uint32_t numTables = static_cast<uint32_t>(dir_.size());
    uint32_t power = 1, log2 = 0;
    while (power * 2 <= numTables) {
        power *= 2;
        ++log2;
    }
    out_.putU16At(4, numTables);
    out_.putU16At(6, 16 * power);
    out_.putU16At(8, log2);
    out_.putU16At(10, 16 * numTables - 16 * power);
    std::sort(dir_.begin(), dir_.end(),
              [](const DirRecord& a, const DirRecord& b) { return std::memcmp(a.tag, b.tag, 4) < 0; });
    // The room left for the source's directory records is more than the records written.
    for (size_t i = 0; i < dir_.size(); ++i) {
        DirRecord& r = dir_[i];
        r.checksum = tableChecksum(out_.bytes.data() + r.offset, r.length);
        const size_t at = 12 + 16 * i;
        std::memcpy(out_.bytes.data() + at, r.tag, 4);
        out_.putU32At(at + 4, r.checksum);
        out_.putU32At(at + 8, r.offset);
        out_.putU32At(at + 12, r.length);
    }
    out_.putU32At(headAt_ + 8, 0xB1B0AFBA - tableChecksum(out_.bytes.data(), out_.bytes.size()));
    return std::move(out_.bytes);
}

} // namespace

bool fontdetail::collectGlyphs(FontFile& ff, std::u16string_view chars, std::vector<uint16_t>& list,
                               std::array<bool, 256>& used)
{
    list.assign(2, 0);
    for (char16_t ch : chars) {
        int page = 0;
        uint8_t code = unicodeToSingleByte(ch, page, &ff.customTable, ff.customEncoding);
        if (code == 0 && ch != 0)
            continue; // a character without a code is not drawn
        uint16_t glyph = ff.customEncoding ? ch : fontFileGlyphOfChar(ff, ch);
        if (glyph >= ff.numGlyphs)
            glyph = 0;
        if (!addGlyph(ff, glyph, list))
            return false;
        ff.codeToGlyph[code] = glyph;
        used[code] = true;
    }
    return true;
}

std::vector<uint8_t> fontFileWriteEmbeded(FontFile& ff, std::u16string_view chars)
{
    std::vector<uint16_t> list;
    std::array<bool, 256> used{};
    if (!collectGlyphs(ff, chars, list, used)) {
        trace("fontFileWriteEmbeded - a glyph of the text, or a component of one, cannot be read");
        return {};
    }

    uint16_t sourceCount = 0;
    if (uint64_t(ff.directoryOffset) + 12 > ff.data.size() ||
        !readU16(ff.data, uint64_t(ff.directoryOffset) + 4, sourceCount)) {
        trace("fontFileWriteEmbeded - the font's table directory lies outside the font");
        return {};
    }
    const uint32_t records = std::min<uint32_t>(sourceCount, 40);
    SubsetWriter writer(ff, list, used);
    writer.reserveDirectory(records);
    for (uint32_t i = 0; i < records; ++i) {
        const uint64_t rec = uint64_t(ff.directoryOffset) + 12 + 16 * i;
        if (rec + 16 > ff.data.size()) {
            trace("fontFileWriteEmbeded - the font's table directory lies outside the font");
            return {};
        }
        char tag[5] = {};
        std::memcpy(tag, ff.data.data() + rec, 4);
        if (!writer.copyTable(tag))
            return {};
    }
    return writer.finish();
}
