/*
 * Picks a decoder from the file's leading bytes, sizes a decode budget from the file's length and
 * lets the BMP, JPEG or GIF reader fill a fresh Dib. The held bitmap is dropped before each load
 * and replaced only when the reader succeeds. PictureBudget refuses an oversized bitmap before
 * allocateBits makes its zeroed rows. loadSignaturePicture wraps load and throws when it fails.
 */
#include "pdflib/image/picturefile.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/files.h"
#include "base/text.h"
#include "pdflib/filters/decode.h"
#include "pdflib/image/pictureformats.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

enum class Format { Unknown, Bmp, Jpeg, Gif, Icon, Metafile };

bool startsWith(const uint8_t* data, size_t size, const char* magic, size_t n) noexcept
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// Tests run in order and the first match wins; a JPEG needs only its first three bytes, FF D8 FF.
Format formatOf(const uint8_t* data, size_t size) noexcept
{
    if (startsWith(data, size, "BM", 2))
        return Format::Bmp;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return Format::Jpeg;
    if (startsWith(data, size, "GIF87a", 6) || startsWith(data, size, "GIF89a", 6))
        return Format::Gif;
    // Icons and cursors (reserved 0, type 1 or 2).
    if (size >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0)
        return Format::Icon;
    // Placeable metafiles, and enhanced metafiles (" EMF" at offset 40).
    if (startsWith(data, size, "\xD7\xCD\xC6\x9A", 4) || (size >= 44 && std::memcmp(data + 40, " EMF", 4) == 0))
        return Format::Metafile;
    return Format::Unknown;
}

} // namespace

// A file larger than INT_MAX bytes is budgeted as if it were INT_MAX bytes long.
PictureBudget::PictureBudget(const InputLimits& limits, size_t fileSize) noexcept
    : budget_(decodeBudget(fileSize > INT_MAX ? INT_MAX : static_cast<int>(fileSize), limits))
{
}

bool PictureBudget::allows(int width, int height, int bitCount) const
{
    if (width <= 0 || height <= 0)
        return false;
    // Computed in long long, so a huge width times height cannot wrap before the comparison.
    const long long bytes = Dib::strideOf(width, bitCount) * height;
    if (bytes <= budget_.maxOutput)
        return true;
    outputDebugString(formatString("Picture of %d x %d pixels exceeds the limit %s (%d bytes)\n", width, height,
                                   budget_.limitName, budget_.maxOutput));
    return false;
}

bool allocateBits(Dib& out)
{
    const long long bytes = Dib::strideOf(out.width, out.bitCount) * out.height;
    // A zero or negative size (a width of 0, say) and anything past INT_MAX are refused; a failed
    // allocation is caught and reported as false rather than thrown.
    if (bytes <= 0 || bytes > INT_MAX)
        return false;
    try {
        out.bits.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool PictureFile::loadFromBytes(const unsigned char* data, int length)
{
    // Dropped first, so a load that fails leaves loaded() false rather than the earlier picture.
    dib_.reset();
    if (!data || length <= 0)
        return false;
    const size_t size = static_cast<size_t>(length);
    const PictureBudget budget(limits_, size);
    // Readers write into this separate Dib, so a half-filled bitmap from a failed read is
    // discarded with it.
    auto dib = std::make_unique<Dib>();
    bool ok = false;
    switch (formatOf(data, size)) {
    case Format::Bmp:
        ok = readBmp(data, size, budget, *dib);
        break;
    case Format::Jpeg:
        ok = readJpegPicture(data, size, budget, *dib);
        break;
    case Format::Gif:
        ok = readGif(data, size, budget, *dib);
        break;
    case Format::Icon:
    case Format::Metafile:
        outputDebugString("Icons and metafiles cannot be loaded as pictures on this system\n");
        break;
    case Format::Unknown:
        break;
    }
    if (ok)
        dib_ = std::move(dib);
    return ok;
}

bool PictureFile::load(const std::string& path)
{
    int size = 0;
    const std::unique_ptr<char[]> bytes = readWholeFile(path, size);
    // Cleared even when the file cannot be read, matching loadFromBytes.
    dib_.reset();
    return bytes && loadFromBytes(reinterpret_cast<const unsigned char*>(bytes.get()), size);
}

bool PictureFile::load(const std::u16string& path)
{
    return load(toNarrow(path));
}

std::pair<int, int> PictureFile::sizeInPixels() const noexcept
{
    return dib_ ? std::pair<int, int>(dib_->width, dib_->height) : std::pair<int, int>(0, 0);
}

std::unique_ptr<PictureFile> loadSignaturePicture(const std::u16string& path, const InputLimits& limits)
{
    auto picture = std::make_unique<PictureFile>(limits);
    if (!picture->load(path))
        throw Ex("sigannot", 284, formatString("Image file not loaded : %s", toNarrow(path).c_str()));
    return picture;
}
