// The JPEG adapters over libjpeg (the IJG 6b interface): dctDecode behind /DCTDecode, and the
// compressor the image encoder writes DCT data with. A libjpeg fatal error never ends the process:
// it returns to the adapter, which reports failure.
#pragma once

#include "pdflib/filters/growbuffer.h"

#include <memory>

struct DctImage {
    int width = 0;
    int height = 0;
    int components = 0;
};

// Decodes a JPEG held in memory into `out`: rows top to bottom, each width x components samples.
// Images above 25, 64 and 225 megapixels are decoded at 1/2, 1/4 and 1/8 scale. The output size
// after that scaling is checked against out's limit before anything is allocated for it. False for
// data libjpeg cannot decode, data cut short inside the image, and output over the limit. `image`
// (optional) receives the decoded size.
bool dctDecode(const unsigned char* data, int length, GrowBuffer& out, DctImage* image = nullptr,
               const DecodeBudget& budget = {});

struct JpegCompressor;
struct JpegCompressorFree {
    void operator()(JpegCompressor* c) const noexcept;
};
using JpegCompressorPtr = std::unique_ptr<JpegCompressor, JpegCompressorFree>;

// Starts compressing an image of width x height into `output` in 4096-byte blocks: 8 bits per pixel
// is grayscale, anything else RGB. Null when memory runs out or libjpeg refuses the parameters.
JpegCompressorPtr jpegCompressStart(WriteBytes* output, int width, int height, int quality, int bitsPerPixel);
// Writes `count` scanlines of width x components bytes. False once libjpeg has failed or the output
// refused bytes; the compressor is then only good for freeing.
bool jpegWriteRows(JpegCompressor* c, const unsigned char* const* rows, int count = 1);
// Ends the image and flushes the last block.
bool jpegCompressFinish(JpegCompressor* c);
void jpegCompressFree(JpegCompressor* c) noexcept;
