#include "pdflib/image/pdfimage.h"

#include "pdflib/filters/flate.h"
#include "pdflib/model/pdfobjects.h"

#include <algorithm>

namespace {

constexpr int kFlateBuffer = 10000;
// Below this many pixels on either side JPEG's blocks cost more than they save.
constexpr int kJpegMinSide = 10;

// 5-bit channel to 8 bits: 0 stays 0, 31 becomes 255, v in between 8v + 8.
uint8_t expand5(unsigned v) noexcept
{
    return static_cast<uint8_t>(v == 0 ? 0 : v == 31 ? 255 : 8 * v + 8);
}

} // namespace

PdfImage::PdfImage(const PdfImageOptions& options)
    : options_(options)
{
}

PdfImage::~PdfImage() = default;

// The colour table as red, green, blue triplets padded with black to 2^bits entries, in a Flate
// stream of its own that the indexed colour space refers to.
bool PdfImage::writeStreamDict(PdfObjects& objects, const Dib& dib)
{
    const int entries = 1 << dib.bitCount;
    palette_.assign(static_cast<size_t>(entries) * 3, 0);
    const int n = std::min(dib.colorCount(), entries);
    for (int i = 0; i < n; ++i) {
        palette_[3 * i] = dib.colors[4 * i + 2];
        palette_[3 * i + 1] = dib.colors[4 * i + 1];
        palette_[3 * i + 2] = dib.colors[4 * i];
    }
    paletteObject_ = objects.nextNumber();
    auto stream = std::make_unique<StreamDict>(paletteObject_);
    compressFlate(*stream, palette_.data(), static_cast<int>(palette_.size()));
    stream->value->setObjectNumber(paletteObject_);
    stream->modified = true;
    objects.put(paletteObject_, std::move(stream));
    return true;
}

// Resolution where the picture is placed: pixel width x 72 / placement width. A finer picture is
// resampled only when the options ask for it (a target below the limit, and JPEG on).
void PdfImage::setResolution(const Dib& dib, double placementWidth)
{
    sourceWidth_ = outWidth_ = dib.width;
    sourceHeight_ = outHeight_ = dib.height;
    // A placement with no width (a picture one pixel wide placed at half its pixel width) has no
    // resolution to speak of: it is never resampled.
    resolution_ = placementWidth > 0 ? dib.width * 72.0 / placementWidth : 0;
    const double target = options_.targetResolution;
    if (options_.jpegQuality == 0 || target <= 0 || target >= options_.resolutionLimit || resolution_ <= target)
        return;
    if (dib.bitCount >= 8)
        outWidth_ = std::max(1, static_cast<int>(dib.width * target / resolution_));
    outHeight_ = std::max(1, static_cast<int>(dib.height * target / resolution_));
}

void PdfImage::setColorSpace(const Dib& dib)
{
    if (mask_ || (dib.bitCount <= 8 && dib.colors.empty())) {
        colorSpace_ = "/DeviceGray";
        options_.flags |= kGray;
    } else if (dib.bitCount <= 8) {
        colorSpace_.clear();
        options_.flags |= kIndexed;
    } else {
        colorSpace_ = "/DeviceRGB";
        options_.flags |= kColor;
    }
}

// JPEG for colour pictures and 8-bit gray levels, never for palette indices: a lossy code would
// turn an index into its neighbour, which may be any colour at all.
bool PdfImage::start(const Dib& dib, WriteBytes& out)
{
    const bool gray8 = dib.bitCount == 8 && dib.colors.empty();
    if (options_.jpegQuality > 0 && (gray8 || color_) && outWidth_ > kJpegMinSide && outHeight_ > kJpegMinSide) {
        jpeg_ = jpegCompressStart(&out, outWidth_, outHeight_, options_.jpegQuality, color_ ? 24 : 8);
        return jpeg_ != nullptr;
    }
    flate_ = std::make_unique<FlateEncoder>(&out, kFlateBuffer);
    sink_ = flate_.get();
    return true;
}

void PdfImage::convertRow(const Dib& dib, const uint8_t* in, uint8_t* out) const
{
    const int w = dib.width;
    switch (dib.bitCount) {
    case 1:
        std::copy_n(in, (w + 7) / 8, out);
        break;
    case 4:
        std::copy_n(in, (w + 1) / 2, out);
        break;
    case 8:
        std::copy_n(in, w, out);
        break;
    case 16:
        for (int x = 0; x < w; ++x) {
            const unsigned v = in[2 * x] | in[2 * x + 1] << 8;
            out[3 * x] = expand5(v >> 10 & 31);
            out[3 * x + 1] = expand5(v >> 5 & 31);
            out[3 * x + 2] = expand5(v & 31);
        }
        break;
    default: {
        const int step = dib.bitCount / 8;
        for (int x = 0; x < w; ++x) {
            out[3 * x] = in[step * x + 2];
            out[3 * x + 1] = in[step * x + 1];
            out[3 * x + 2] = in[step * x];
        }
    }
    }
}

bool PdfImage::addRow(const uint8_t* row, int bytes)
{
    ++rowsSeen_;
    if (rowsKept_ >= outHeight_ ||
        rowsSeen_ < static_cast<double>(sourceHeight_) / outHeight_ * rowsKept_ + 0.5)
        return true;
    ++rowsKept_;
    if (outWidth_ != sourceWidth_) {
        const int pixel = bytes / sourceWidth_;
        const double step = static_cast<double>(sourceWidth_) / outWidth_;
        sampled_.resize(static_cast<size_t>(outWidth_) * pixel);
        for (int k = 0; k < outWidth_; ++k) {
            const int x = std::min(sourceWidth_ - 1, static_cast<int>(0.5 + k * step));
            std::copy_n(row + x * pixel, pixel, sampled_.data() + k * pixel);
        }
        row = sampled_.data();
        bytes = static_cast<int>(sampled_.size());
    }
    if (jpeg_)
        return jpegWriteRows(jpeg_.get(), &row);
    return sink_->writeBytes(row, bytes);
}

bool PdfImage::finish()
{
    bool ok = true;
    if (jpeg_)
        ok = jpegCompressFinish(jpeg_.get());
    if (flate_)
        ok = flate_->finish() && ok;
    return ok;
}

bool PdfImage::writeImage(PdfObjects& objects, const Dib& dib, double placementWidth, WriteBytes& out)
{
    const int bits = dib.bitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    if (dib.width <= 0 || dib.height <= 0 ||
        static_cast<long long>(dib.bits.size()) < Dib::strideOf(dib.width, bits) * dib.height)
        return false;
    mask_ = bits == 1;
    color_ = bits > 8;
    bitsPerComponent_ = color_ ? 8 : bits;
    setColorSpace(dib);
    if (bits <= 8 && !mask_ && !dib.colors.empty() && !writeStreamDict(objects, dib))
        return false;
    setResolution(dib, placementWidth);
    if (!start(dib, out))
        return false;

    const int rowBytes = mask_ ? (dib.width + 7) / 8 : bits == 4 ? (dib.width + 1) / 2 : bits == 8 ? dib.width : 3 * dib.width;
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    for (int y = 0; y < dib.height; ++y) {
        convertRow(dib, dib.row(y), row.data());
        if (!addRow(row.data(), rowBytes))
            return false;
    }
    // A resampled picture may come out a row short of its output height: its last row repeats.
    while (rowsKept_ < outHeight_) {
        rowsSeen_ = sourceHeight_ * 2; // past every threshold
        if (!addRow(row.data(), rowBytes))
            return false;
    }
    return finish();
}
