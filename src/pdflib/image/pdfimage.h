// PdfImage: encodes one device-independent bitmap as the data of a PDF image (ISO 32000-1 8.9.5):
// top row first, 1-bit pictures as a stencil mask, 4- and 8-bit ones with their colour table as an
// indexed colour space, deeper ones as 8-bit RGB. Colour and gray samples of pictures larger than
// 10 x 10 pixels are JPEG-compressed when a quality is given; everything else is Flate-compressed.
#pragma once

#include "base/membuffer.h"
#include "pdflib/filters/jpeg.h"
#include "pdflib/image/dib.h"

#include <memory>
#include <string>
#include <vector>

class FlateEncoder;
class PdfObjects;

struct PdfImageOptions {
    // Pictures finer than `resolutionLimit` dots per inch where they are placed are resampled to
    // `targetResolution` (only when jpegQuality is not 0, and for 8 bits or more only across rows).
    int resolutionLimit = 300;
    int targetResolution = 300;
    // The encoder ORs in kGray, kColor or kIndexed: what a procedure set would need.
    int flags = 0;
    // 0: never JPEG.
    int jpegQuality = 95;
};

class PdfImage {
public:
    enum : int { kGray = 1, kColor = 2, kIndexed = 4 };

    explicit PdfImage(const PdfImageOptions& options = {});
    virtual ~PdfImage();
    PdfImage(const PdfImage&) = delete;
    PdfImage& operator=(const PdfImage&) = delete;

    // Encodes `dib` into `out` for a placement `placementWidth` points wide. An indexed picture's
    // palette becomes a Flate stream stored in `objects` under its next number first. False for a
    // bit count other than 1, 4, 8, 16, 24 and 32 and when a sink refuses bytes.
    bool writeImage(PdfObjects& objects, const Dib& dib, double placementWidth, WriteBytes& out);

    // The colour space name ("/DeviceGray", "/DeviceRGB"); empty for an indexed picture.
    const std::string& colorSpace() const noexcept { return colorSpace_; }
    int width() const noexcept { return outWidth_; }
    int height() const noexcept { return outHeight_; }
    int bitsPerComponent() const noexcept { return bitsPerComponent_; }
    bool isMask() const noexcept { return mask_; }
    bool usedJpeg() const noexcept { return jpeg_ != nullptr; }
    // The palette as red, green, blue triplets (padded to 2^bits entries), and its stream's number;
    // empty and 0 for a picture without one.
    const std::vector<uint8_t>& palette() const noexcept { return palette_; }
    int paletteObject() const noexcept { return paletteObject_; }
    int flags() const noexcept { return options_.flags; }

private:
    bool writeStreamDict(PdfObjects& objects, const Dib& dib);
    void setResolution(const Dib& dib, double placementWidth);
    void setColorSpace(const Dib& dib);
    bool start(const Dib& dib, WriteBytes& out);
    bool addRow(const uint8_t* row, int bytes);
    bool finish();
    void convertRow(const Dib& dib, const uint8_t* in, uint8_t* out) const;

    PdfImageOptions options_;
    std::string colorSpace_;
    WriteBytes* sink_ = nullptr;
    std::unique_ptr<FlateEncoder> flate_;
    JpegCompressorPtr jpeg_;
    std::vector<uint8_t> palette_;
    int paletteObject_ = 0;
    int outWidth_ = 0;
    int outHeight_ = 0;
    int bitsPerComponent_ = 0;
    bool mask_ = false;
    bool color_ = false;
    // Resampling: the source size, the resolution where the picture is placed, rows seen and kept.
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    double resolution_ = 0;
    int rowsSeen_ = 0;
    int rowsKept_ = 0;
    std::vector<uint8_t> sampled_;
};
