// Helpers of the picture tests: fixtures, PPM images, and a bitmap turned into RGB pixels by the
// DIB layout alone (so that the loader is checked independently of the image encoder).
#pragma once

#include "pdflib/image/dib.h"
#include "support/peerchecks.h"

#include <string>

inline std::string imageFixture(const std::string& name)
{
    return std::string(RQ_TEST_DATA) + "/image/" + name;
}

inline std::string ppmOf(int width, int height, const std::string& rgb)
{
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + rgb;
}

// The bitmap as a binary PPM, top row first.
inline std::string dibAsPpm(const Dib& dib)
{
    std::string rgb;
    auto expand5 = [](unsigned v) { return static_cast<char>(v << 3 | v >> 2); };
    for (int y = 0; y < dib.height; ++y) {
        const uint8_t* row = dib.row(y);
        for (int x = 0; x < dib.width; ++x) {
            if (dib.bitCount <= 8) {
                const int shift = 8 - dib.bitCount * (x % (8 / dib.bitCount) + 1);
                const int v = row[x * dib.bitCount / 8] >> shift & ((1 << dib.bitCount) - 1);
                if (dib.colors.empty()) {
                    rgb.append(3, static_cast<char>(v * 255 / ((1 << dib.bitCount) - 1)));
                } else {
                    for (int c : {2, 1, 0})
                        rgb.push_back(static_cast<char>(dib.colors.at(4 * v + c)));
                }
            } else if (dib.bitCount == 16) {
                const unsigned v = row[2 * x] | row[2 * x + 1] << 8;
                rgb += {expand5(v >> 10 & 31), expand5(v >> 5 & 31), expand5(v & 31)};
            } else {
                const uint8_t* p = row + x * dib.bitCount / 8;
                rgb += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
            }
        }
    }
    return ppmOf(dib.width, dib.height, rgb);
}

// A bitmap of the given pixels (RGB triplets, top row first) as a bottom-up 24-bit DIB.
inline Dib dib24(int width, int height, const std::string& rgb)
{
    Dib d;
    d.width = width;
    d.height = height;
    d.bitCount = 24;
    d.bits.assign(static_cast<size_t>(d.stride()) * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                d.row(y)[3 * x + c] = static_cast<uint8_t>(rgb[3 * (y * width + x) + 2 - c]);
    return d;
}
