#include "pdflib/filters/predictor.h"

#include "base/diag.h"
#include "base/text.h"
#include "pdflib/model/tok.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

int intOr(const Tok* dict, const char* key, int fallback) noexcept
{
    const Tok* v = dict ? dict->get(key) : nullptr;
    return v && v->kind == TokNumber && !v->isReal ? v->intValue : fallback;
}

int paeth(int left, int up, int upLeft) noexcept
{
    const int p = left + up - upLeft;
    const int pa = std::abs(p - left);
    const int pb = std::abs(p - up);
    const int pc = std::abs(p - upLeft);
    if (pa <= pb && pa <= pc)
        return left;
    return pb <= pc ? up : upLeft;
}

unsigned readBits(const unsigned char* row, long long bitOffset, int bits) noexcept
{
    unsigned v = 0;
    for (int i = 0; i < bits; ++i, ++bitOffset)
        v = (v << 1) | ((row[bitOffset >> 3] >> (7 - (bitOffset & 7))) & 1u);
    return v;
}

void writeBits(unsigned char* row, long long bitOffset, int bits, unsigned v) noexcept
{
    for (int i = bits - 1; i >= 0; --i, ++bitOffset) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bitOffset & 7));
        if ((v >> i) & 1u)
            row[bitOffset >> 3] |= mask;
        else
            row[bitOffset >> 3] &= static_cast<unsigned char>(~mask);
    }
}

// Decodes rows of a predicted image. Two row buffers (this row and the one above) each start with
// pixelBytes zero bytes, the "left" of the first pixel, so the filters need no edge tests.
class PredictorReader {
public:
    PredictorReader(const PredictorParams& p, int pixelBytes, int rowBytes)
        : params_(p)
        , pixelBytes_(pixelBytes)
        , rowBytes_(rowBytes)
        , row_(new unsigned char[static_cast<size_t>(pixelBytes) + rowBytes]())
        , up_(new unsigned char[static_cast<size_t>(pixelBytes) + rowBytes]())
    {
    }

    // Runs over data[0, length) and writes the rows from data[0] on; returns the output length. The
    // caller has made room for one row beyond the input.
    long long run(unsigned char* data, int length)
    {
        const bool png = params_.predictor >= 10;
        long long in = 0;
        long long out = 0;
        while (in < length) {
            int type = 0;
            if (png) {
                type = data[in++];
                if (in >= length)
                    break; // a type byte with no row after it
            }
            const long long available = length - in;
            const int n = available < rowBytes_ ? static_cast<int>(available) : rowBytes_;
            unsigned char* row = row_.get() + pixelBytes_;
            const unsigned char* up = up_.get() + pixelBytes_;
            std::memcpy(row, data + in, static_cast<size_t>(n));
            // A short last row keeps the previous row's values where it has no bytes.
            if (n < rowBytes_)
                std::memcpy(row + n, up + n, static_cast<size_t>(rowBytes_ - n));
            in += n;
            if (png)
                unfilterPng(type, n);
            else
                undoTiff(n);
            std::memcpy(data + out, row, static_cast<size_t>(rowBytes_));
            out += rowBytes_;
            std::swap(row_, up_);
        }
        return out;
    }

private:
    // ISO 32000-1 7.4.4.4 takes the row filters of PNG (RFC 2083): type 0 None, 1 Sub, 2 Up, 3 Average, 4
    // Paeth; an unknown type is taken as None.
    void unfilterPng(int type, int n) noexcept
    {
        unsigned char* row = row_.get() + pixelBytes_;
        const unsigned char* up = up_.get() + pixelBytes_;
        for (int i = 0; i < n; ++i) {
            const int left = row[i - pixelBytes_];
            const int above = up[i];
            const int upLeft = up[i - pixelBytes_];
            int add = 0;
            switch (type) {
            case 1: add = left; break;
            case 2: add = above; break;
            case 3: add = (left + above) / 2; break;
            case 4: add = paeth(left, above, upLeft); break;
            default: break;
            }
            row[i] = static_cast<unsigned char>(row[i] + add);
        }
    }

    // TIFF predictor 2: each component adds the same component of the pixel to its left. Only the
    // first n bytes were read; the rest of a short row keeps the row above's values, as with PNG.
    void undoTiff(int n) noexcept
    {
        unsigned char* row = row_.get() + pixelBytes_;
        const int colors = params_.colors;
        const int bpc = params_.bitsPerComponent;
        if (bpc == 8) {
            for (int i = colors; i < n; ++i)
                row[i] = static_cast<unsigned char>(row[i] + row[i - colors]);
            return;
        }
        const long long components = std::min(static_cast<long long>(params_.columns) * colors, n * 8LL / bpc);
        const unsigned mask = (1u << bpc) - 1u;
        for (long long j = colors; j < components; ++j) {
            const unsigned v = readBits(row, j * bpc, bpc) + readBits(row, (j - colors) * bpc, bpc);
            writeBits(row, j * bpc, bpc, v & mask);
        }
    }

    PredictorParams params_;
    int pixelBytes_;
    int rowBytes_;
    std::unique_ptr<unsigned char[]> row_;
    std::unique_ptr<unsigned char[]> up_;
};

} // namespace

PredictorParams PredictorParams::fromDict(const Tok* parms) noexcept
{
    PredictorParams p;
    if (!parms || parms->kind != TokDict)
        return p;
    p.predictor = intOr(parms, "/Predictor", 1);
    p.columns = intOr(parms, "/Columns", 1);
    p.colors = intOr(parms, "/Colors", 1);
    p.bitsPerComponent = intOr(parms, "/BitsPerComponent", 8);
    return p;
}

bool applyPredictor(const PredictorParams& p, GrowBuffer& buffer)
{
    if (p.predictor != 2 && p.predictor < 10)
        return true;
    if (p.columns <= 0 || p.colors <= 0 || p.bitsPerComponent <= 0 || p.bitsPerComponent > 16 ||
        p.colors >= INT_MAX / p.bitsPerComponent || p.columns >= INT_MAX / p.colors / p.bitsPerComponent) {
        outputDebugString(formatString("Predictor parameters out of range: %d columns, %d colors, %d bits\n",
                                       p.columns, p.colors, p.bitsPerComponent));
        return true;
    }
    const int pixelBytes = (p.colors * p.bitsPerComponent + 7) / 8;
    const int rowBytes = static_cast<int>((static_cast<long long>(p.colors) * p.columns * p.bitsPerComponent + 7) / 8);
    const int length = buffer.length();
    if (length == 0)
        return true;

    // Exact output size: whole rows, plus a last row cut short (for PNG, one with at least one byte
    // after its type).
    const long long inRow = rowBytes + (p.predictor >= 10 ? 1LL : 0LL);
    long long rows = length / inRow;
    const long long rest = length % inRow;
    if (rest > (p.predictor >= 10 ? 1 : 0))
        ++rows;
    const long long outLength = rows * rowBytes;
    if (!buffer.reserve(outLength > length ? outLength : length))
        return false;

    try {
        PredictorReader reader(p, pixelBytes, rowBytes);
        buffer.setLength(static_cast<int>(reader.run(buffer.data(), length)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
