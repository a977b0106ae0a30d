// BMP files: a 14-byte file header, an information header (the 12-byte core form, or 40 bytes and
// its longer versions), an optional colour table and the pixel rows, plain or run-length encoded.
#include "pdflib/image/pictureformats.h"

#include <climits>
#include <cstring>

namespace {

// Values of the information header's compression field that are recognised.
enum : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

uint32_t u16At(const uint8_t* p) noexcept
{
    // Little-endian reads; the callers check that the bytes exist.
    return p[0] | p[1] << 8;
}

uint32_t u32At(const uint8_t* p) noexcept
{
    // The top byte is widened first so that a value of 128 or more is not shifted into int's sign
    // bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The fields the reader uses, brought to one shape from both the core form and the longer forms.
struct BmpHeader {
    uint32_t pixelOffset = 0;
    uint32_t headerSize = 0;
    int width = 0;
    int height = 0; // negative: top-down
    int bitCount = 0;
    uint32_t compression = kRgb;
    uint32_t colorsUsed = 0;
    uint32_t masks[3] = {0, 0, 0};
};

bool readHeader(const uint8_t* data, size_t size, BmpHeader& h)
{
    // The 14-byte file header and the smallest, 12-byte information header must both be present.
    if (size < 14 + 12)
        return false;
    // Offset 10 of the file header holds where the pixel data starts.
    h.pixelOffset = u32At(data + 10);
    const uint8_t* info = data + 14;
    h.headerSize = u32At(info);
    if (h.headerSize == 12) {
        // The core form's 16-bit sizes are read as signed, so a negative height marks top-down
        // rows here too.
        h.width = static_cast<int16_t>(u16At(info + 4));
        h.height = static_cast<int16_t>(u16At(info + 6));
        // The planes field must be 1.
        if (u16At(info + 8) != 1)
            return false;
        h.bitCount = static_cast<int>(u16At(info + 10));
        return true;
    }
    // The longer header must lie inside the file; size - 14 cannot wrap, because size is at least
    // 26 here.
    if (h.headerSize < 40 || h.headerSize > size - 14)
        return false;
    h.width = static_cast<int32_t>(u32At(info + 4));
    h.height = static_cast<int32_t>(u32At(info + 8));
    if (u16At(info + 12) != 1)
        return false;
    h.bitCount = static_cast<int>(u16At(info + 14));
    h.compression = u32At(info + 16);
    h.colorsUsed = u32At(info + 32);
    if (h.compression == kBitFields) {
        // The masks follow a 40-byte header, and are its fields in the longer ones.
        const size_t at = 14 + 40;
        if (size < at + 12)
            return false;
        for (int i = 0; i < 3; ++i)
            h.masks[i] = u32At(data + at + 4 * i);
    }
    return true;
}

bool headerConsistent(const BmpHeader& h) noexcept
{
    // INT_MIN is refused because readBmp negates a negative height.
    if (h.width <= 0 || h.height == 0 || h.height == INT_MIN)
        return false;
    switch (h.compression) {
    case kRgb:
        return h.bitCount == 1 || h.bitCount == 4 || h.bitCount == 8 || h.bitCount == 16 || h.bitCount == 24 ||
               h.bitCount == 32;
    case kRle8:
        // Run-length data is decoded bottom-up only, so a top-down (negative) height is refused.
        return h.bitCount == 8 && h.height > 0;
    case kRle4:
        return h.bitCount == 4 && h.height > 0;
    case kBitFields:
        // All three masks must be nonzero, because channel searches each mask for its lowest set
        // bit.
        return (h.bitCount == 16 || h.bitCount == 32) && h.masks[0] && h.masks[1] && h.masks[2];
    default:
        return false; // embedded JPEG or PNG, and anything newer
    }
}

// The colour table as blue, green, red, reserved quadruplets (the core header stores triplets).
bool readColors(const uint8_t* data, size_t size, const BmpHeader& h, Dib& out)
{
    if (h.bitCount > 8)
        return true;
    // Bit counts of 1, 4 and 8 allow 2, 16 and 256 entries; colorsUsed of 0, or above that limit,
    // means the full count.
    const uint32_t most = 1u << h.bitCount;
    const uint32_t count = h.colorsUsed == 0 || h.colorsUsed > most ? most : h.colorsUsed;
    // The core header stores 3-byte entries and the longer headers 4-byte ones.
    const size_t entry = h.headerSize == 12 ? 3 : 4;
    size_t at = 14 + static_cast<size_t>(h.headerSize);
    // With a 40-byte header, the three masks sit between the header and the table.
    if (h.compression == kBitFields && h.headerSize == 40)
        at += 12;
    // A table cut short by the pixel data keeps the entries that are there.
    size_t end = size;
    // A pixel offset past the table start and inside the file ends the table; otherwise the file's
    // end does.
    if (h.pixelOffset > at && h.pixelOffset < end)
        end = h.pixelOffset;
    // Example: the table starts at 54, the pixels at 62 and entries are 4 bytes, so 2 entries are
    // present.
    const uint32_t present = at >= end ? 0 : static_cast<uint32_t>((end - at) / entry);
    if (present == 0)
        return false;
    const uint32_t n = count < present ? count : present;
    out.colors.assign(static_cast<size_t>(n) * 4, 0);
    // Only blue, green and red are copied; the fourth byte stays 0, which also widens core
    // triplets into quadruplets.
    for (uint32_t i = 0; i < n; ++i)
        std::memcpy(&out.colors[i * 4], data + at + i * entry, 3);
    return true;
}

// Value of `v` under `mask`, scaled to 0-255.
uint8_t channel(uint32_t v, uint32_t mask) noexcept
{
    // The lowest set bit of the mask gives the shift, and headerConsistent ensures that bit
    // exists.
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const uint64_t field = mask >> shift;
    const uint64_t value = (v & mask) >> shift;
    // Rounded scaling: mask 0x7C00 gives shift 10 and field 31; a value of 31 maps to 255, and 16
    // maps to (4080 + 15) / 31 = 132.
    return static_cast<uint8_t>((value * 255 + field / 2) / field);
}

// Bit-field pixels become plain 24-bit ones, unless the masks are those of the plain formats.
bool readBitFields(const uint8_t* pixels, const BmpHeader& h, const PictureBudget& budget, Dib& out)
{
    // These masks match the 16- and 32-bit layouts in dib.h exactly, so the rows are copied
    // unchanged.
    const bool plain16 = h.bitCount == 16 && h.masks[0] == 0x7C00 && h.masks[1] == 0x3E0 && h.masks[2] == 0x1F;
    const bool plain32 = h.bitCount == 32 && h.masks[0] == 0xFF0000 && h.masks[1] == 0xFF00 && h.masks[2] == 0xFF;
    // This is the stride of the file's rows, taken while out.bitCount still holds the file's bit
    // count.
    const int stride = static_cast<int>(Dib::strideOf(h.width, h.bitCount));
    if (plain16 || plain32) {
        // out.bits was allocated by readBmp at the file's bit count, which is the same size as the
        // pixel data checked there.
        std::memcpy(out.bits.data(), pixels, out.bits.size());
        return true;
    }
    out.bitCount = 24;
    // The budget is checked again at 24 bits, which can exceed a 16-bit picture's size, and the
    // bits are allocated again for that size.
    if (!budget.allows(out.width, out.height, out.bitCount) || !allocateBits(out))
        return false;
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* in = pixels + static_cast<long long>(y) * stride;
        // Row order follows the file's, since topDown is left as readBmp set it.
        uint8_t* row = out.bits.data() + static_cast<long long>(y) * out.stride();
        for (int x = 0; x < out.width; ++x) {
            const uint32_t v = h.bitCount == 16 ? u16At(in + 2 * x) : u32At(in + 4 * x);
            // A 24-bit Dib stores blue, green and red in that order, so the blue mask, masks[2],
            // is written first.
            row[3 * x] = channel(v, h.masks[2]);
            row[3 * x + 1] = channel(v, h.masks[1]);
            row[3 * x + 2] = channel(v, h.masks[0]);
        }
    }
    return true;
}

void putIndex(Dib& out, int x, int y, int value) noexcept
{
    uint8_t* row = out.bits.data() + static_cast<long long>(y) * out.stride();
    if (out.bitCount == 8) {
        row[x] = static_cast<uint8_t>(value);
        return;
    }
    uint8_t& b = row[x / 2];
    // An even x takes the high nibble and an odd x the low one, and the other nibble is kept.
    // Example: x = 3 writes the low nibble of row[1].
    b = x % 2 ? static_cast<uint8_t>((b & 0xF0) | (value & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | value << 4);
}

// RLE8 and RLE4 (bottom-up only). Pixels the codes skip keep index 0; pixels past the right edge
// are dropped; data that ends early leaves the rest at 0.
void decodeRle(const uint8_t* p, size_t n, Dib& out)
{
    const bool four = out.bitCount == 4;
    int x = 0;
    int y = 0;
    size_t i = 0;
    // Codes are byte pairs; decoding stops when fewer than two bytes remain or every row has been
    // written.
    while (i + 1 < n && y < out.height) {
        const int count = p[i];
        const int code = p[i + 1];
        i += 2;
        if (count > 0) {
            // An encoded run repeats `code` count times; in RLE4 the pixels alternate between its
            // high and low nibble.
            for (int k = 0; k < count && x < out.width; ++k, ++x)
                putIndex(out, x, y, four ? (k % 2 ? code & 0x0F : code >> 4) : code);
        } else if (code == 0) {
            // End of line: back to the left edge of the next row up.
            x = 0;
            ++y;
        } else if (code == 1) {
            // End of bitmap.
            break;
        } else if (code == 2) {
            if (i + 1 >= n)
                break;
            // A delta moves right and onto later rows; the loop condition and the x bound in the
            // runs keep writes inside the bitmap.
            x += p[i];
            y += p[i + 1];
            i += 2;
        } else {
            // An absolute run has `code` pixels, two per byte in RLE4, so code 5 takes 3 bytes.
            const size_t bytes = four ? (static_cast<size_t>(code) + 1) / 2 : static_cast<size_t>(code);
            // A run longer than the remaining data ends decoding.
            if (bytes > n - i)
                break;
            for (int k = 0; k < code && x < out.width; ++k, ++x) {
                const int v = four ? (k % 2 ? p[i + k / 2] & 0x0F : p[i + k / 2] >> 4) : p[i + k];
                putIndex(out, x, y, v);
            }
            // Example: 3 bytes of run advance i by 4.
            i += (bytes + 1) & ~static_cast<size_t>(1); // absolute runs end on a 16-bit boundary
        }
    }
}

// A 1-bit picture is drawn as a stencil whose 0 bits are painted: index 0 must be the darker colour.
void darkFirst(Dib& out)
{
    // Both table entries are needed to compare them; with fewer, nothing changes.
    if (out.colorCount() < 2)
        return;
    // Integer brightness, with weights 299, 587 and 114 on red, green and blue.
    auto luma = [&](int i) { return 299 * out.colors[4 * i + 2] + 587 * out.colors[4 * i + 1] + 114 * out.colors[4 * i]; };
    if (luma(0) <= luma(1))
        return;
    // Inverting whole bytes also flips the padding bits, which no pixel reads.
    for (uint8_t& b : out.bits)
        b = static_cast<uint8_t>(~b);
    // Swapping the first two entries keeps every pixel's colour the same under its inverted index.
    for (int k = 0; k < 4; ++k)
        std::swap(out.colors[k], out.colors[4 + k]);
}

} // namespace

bool readBmp(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out)
{
    BmpHeader h;
    // The header must be read and found consistent before any field is used.
    if (!readHeader(data, size, h) || !headerConsistent(h))
        return false;
    out.width = h.width;
    // Negating is safe because headerConsistent refused INT_MIN.
    out.height = h.height < 0 ? -h.height : h.height;
    out.topDown = h.height < 0;
    out.bitCount = h.bitCount;
    // The budget is checked before anything is allocated.
    if (!budget.allows(out.width, out.height, out.bitCount))
        return false;
    // The colour table must load, and the pixel data must start inside the file.
    if (!readColors(data, size, h, out) || h.pixelOffset >= size)
        return false;
    const uint8_t* pixels = data + h.pixelOffset;
    const size_t available = size - h.pixelOffset;
    if (h.compression == kRle8 || h.compression == kRle4) {
        if (!allocateBits(out))
            return false;
        // The run-length decoder gets all the bytes after the offset; data that ends early leaves
        // index 0.
        decodeRle(pixels, available, out);
    } else {
        // Plain and bit-field data must hold every row in full. Example: width 10 at 24 bits needs
        // (240 + 31) / 32 * 4 = 32 bytes a row.
        const long long needed = Dib::strideOf(out.width, out.bitCount) * out.height;
        if (static_cast<long long>(available) < needed || !allocateBits(out))
            return false;
        if (h.compression == kBitFields) {
            if (!readBitFields(pixels, h, budget, out))
                return false;
        } else {
            std::memcpy(out.bits.data(), pixels, static_cast<size_t>(needed));
        }
    }
    // darkFirst runs last, once both the bits and the colour table are in place.
    if (out.bitCount == 1)
        darkFirst(out);
    return true;
}
