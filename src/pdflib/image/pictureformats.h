// The picture decoders behind PictureFile, each filling a Dib from a whole file in memory. Internal
// to the image folder.
#pragma once

#include "pdflib/filters/growbuffer.h"
#include "pdflib/image/dib.h"
#include "pdflib/model/limits.h"

#include <cstddef>
#include <cstdint>

// How large a bitmap one picture file may decode to: the decode chain's budget for a stream of the
// file's size.
class PictureBudget {
public:
    PictureBudget(const InputLimits& limits, size_t fileSize) noexcept;
    // Whether a width x height bitmap of bitCount bits fits (and both sides are positive); a refusal
    // goes to the diagnostics channel, naming the limit.
    bool allows(int width, int height, int bitCount) const;
    const DecodeBudget& decode() const noexcept { return budget_; }

private:
    DecodeBudget budget_;
};

// Each returns false, leaving `out` unspecified, for data it cannot read.
bool readBmp(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out);
bool readJpegPicture(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out);
bool readGif(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out);

// Allocates `out`'s rows for its width, height and bit count (zeroed); false when memory runs out.
bool allocateBits(Dib& out);
