// GIF pictures through giflib: the first frame, placed on the logical screen (filled with the
// background colour), as an 8-bit bitmap with the frame's colour table. Records are read one at a
// time rather than slurped, so that nothing is allocated for a frame before its size is checked.
#include "pdflib/image/pictureformats.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>
#include <memory>
#include <vector>

namespace {

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int readFromMemory(GifFileType* gif, GifByteType* buffer, int length)
{
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(length > 0 ? length : 0), in->size - in->at);
    std::memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const noexcept
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

bool skipExtension(GifFileType* gif)
{
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK)
        return false;
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK)
            return false;
    return true;
}

// Row r of the frame as stored: interlaced frames store rows 0, 8, 16 ..., then 4, 12 ..., then
// 2, 6 ..., then 1, 3 ....
std::vector<int> rowOrder(int height, bool interlaced)
{
    std::vector<int> order;
    order.reserve(static_cast<size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            order.push_back(y);
        return order;
    }
    static const int kStart[] = {0, 4, 2, 1};
    static const int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass])
            order.push_back(y);
    return order;
}

bool readFrame(GifFileType* gif, const PictureBudget& budget, Dib& out)
{
    if (DGifGetImageDesc(gif) != GIF_OK)
        return false;
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount <= 0 || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0)
        return false;
    out.width = std::max(gif->SWidth, frame.Left + frame.Width);
    out.height = std::max(gif->SHeight, frame.Top + frame.Height);
    out.topDown = true;
    out.bitCount = 8;
    if (!budget.allows(out.width, out.height, out.bitCount) || !allocateBits(out))
        return false;
    out.colors.assign(static_cast<size_t>(map->ColorCount) * 4, 0);
    for (int i = 0; i < map->ColorCount; ++i) {
        out.colors[4 * i] = map->Colors[i].Blue;
        out.colors[4 * i + 1] = map->Colors[i].Green;
        out.colors[4 * i + 2] = map->Colors[i].Red;
    }
    const auto background = static_cast<uint8_t>(gif->SBackGroundColor);
    for (int y = 0; y < out.height; ++y)
        std::fill_n(out.row(y), out.width, background);
    for (int y : rowOrder(frame.Height, frame.Interlace))
        if (DGifGetLine(gif, out.row(frame.Top + y) + frame.Left, frame.Width) != GIF_OK)
            return false;
    return true;
}

} // namespace

bool readGif(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out)
{
    MemoryInput input{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, readFromMemory, &error));
    if (!gif)
        return false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK)
            return false;
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            return readFrame(gif.get(), budget, out);
        case EXTENSION_RECORD_TYPE:
            if (!skipExtension(gif.get()))
                return false;
            break;
        default:
            return false; // the end, or a record giflib does not know, before any frame
        }
    }
}
