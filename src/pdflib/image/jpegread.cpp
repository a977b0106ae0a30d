// JPEG pictures, through the engine's bounded JPEG adapter: three components become a 24-bit
// bitmap, one a bitmap of gray levels. CMYK and other component counts do not load.
#include "pdflib/filters/jpeg.h"
#include "pdflib/image/pictureformats.h"

#include <climits>

bool readJpegPicture(const uint8_t* data, size_t size, const PictureBudget& budget, Dib& out)
{
    if (size > INT_MAX)
        return false;
    GrowBuffer samples(budget.decode().maxOutput);
    DctImage image;
    if (!dctDecode(data, static_cast<int>(size), samples, &image, budget.decode()))
        return false;
    if (image.components != 1 && image.components != 3)
        return false;
    out.width = image.width;
    out.height = image.height;
    out.topDown = true;
    out.bitCount = image.components * 8;
    if (!budget.allows(out.width, out.height, out.bitCount) || !allocateBits(out))
        return false;
    const long long rowBytes = static_cast<long long>(image.width) * image.components;
    if (samples.length() < rowBytes * image.height)
        return false;
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* in = samples.data() + rowBytes * y;
        uint8_t* row = out.row(y);
        if (image.components == 1) {
            std::copy(in, in + rowBytes, row);
            continue;
        }
        for (int x = 0; x < out.width; ++x) {
            row[3 * x] = in[3 * x + 2];
            row[3 * x + 1] = in[3 * x + 1];
            row[3 * x + 2] = in[3 * x];
        }
    }
    return true;
}
