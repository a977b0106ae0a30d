#include "picture_harness.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/image/imagexobject.h"
#include "pdflib/image/picturefile.h"
#include "pdflib/read/pdfmem.h"

#include <climits>
#include <cstdlib>

namespace {

// Small enough that a claimed size costs the fuzzer little time, large enough for every seed.
constexpr int kMaxBitmap = 4 << 20;

} // namespace

void runPictureHarness(const uint8_t* data, size_t size)
{
    if (size > INT_MAX)
        return;
    InputLimits limits;
    limits.maxDecodedSize = kMaxBitmap;
    PictureFile picture(limits);
    if (!picture.loadFromBytes(data, static_cast<int>(size)))
        return;
    const Dib& dib = *picture.dib();
    // A bitmap that passed the loader is whole: its rows are all there, and within the limit.
    if (dib.bits.size() < static_cast<size_t>(dib.stride()) * dib.height || dib.bits.size() > kMaxBitmap)
        std::abort();
    try {
        PdfMem document(limits);
        ImageXObject& image = ImageXObject::fromPicture(document, picture, 0);
        MemBuffer content;
        image.emitDo(content, "/Im0", 0, 0, 0, 100);
    } catch (const Ex&) {
    }
}
