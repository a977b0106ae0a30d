// PictureFile: a picture loaded from an image file, in place of the Windows picture loader. BMP
// (1, 4, 8, 16, 24 and 32 bits, bottom-up or top-down, RLE4, RLE8 and bit fields), JPEG (through
// the engine's JPEG adapter) and GIF (its first frame, through giflib) load into a Dib; icons,
// cursors and metafiles do not load here, nor does anything else.
#pragma once

#include "pdflib/image/dib.h"
#include "pdflib/model/limits.h"

#include <memory>
#include <string>
#include <utility>

class PictureFile {
public:
    // The bitmap a picture decodes to is held to limits.maxDecodedSize bytes and, past
    // limits.decodeRatioFloor, to limits.maxDecodeRatio times the file's size: a header that claims
    // an absurd size is refused before anything is allocated for it.
    explicit PictureFile(InputLimits limits = {}) noexcept
        : limits_(limits)
    {
    }

    // Reads the file and loads the picture it holds (replacing one loaded before). False for a file
    // that cannot be read or is empty, and for data that is no picture this loader reads.
    bool load(const std::string& path);
    bool load(const std::u16string& path);
    bool loadFromBytes(const unsigned char* data, int length);
    void clear() noexcept { dib_.reset(); }

    bool loaded() const noexcept { return dib_ != nullptr; }
    // (0, 0) without a picture.
    std::pair<int, int> sizeInPixels() const noexcept;
    // The loaded bitmap; null without a picture.
    const Dib* dib() const noexcept { return dib_.get(); }

private:
    InputLimits limits_;
    std::unique_ptr<Dib> dib_;
};

// The picture a visible signature shows: Ex "Image file not loaded : <path>" (stem "sigannot") when
// it does not load.
std::unique_ptr<PictureFile> loadSignaturePicture(const std::u16string& path, const InputLimits& limits = {});
