// Dib: a device-independent bitmap, the form every picture takes once loaded and the form the image
// encoder reads. Rows are laid out as Windows lays out a DIB's rows (each padded to a multiple of four
// bytes), bottom row first unless topDown.
#pragma once

#include <cstdint>
#include <vector>

struct Dib {
    int width = 0;
    int height = 0; // always positive; the row order is topDown's
    bool topDown = false;
    // 1, 4 and 8: indices into `colors` (1 bit: 0 is the darker colour); 16: 5-5-5 red, green, blue;
    // 24: blue, green, red; 32: blue, green, red, unused.
    int bitCount = 0;
    // Colour table as blue, green, red, reserved quadruplets. Empty for a 4- or 8-bit picture whose
    // samples are gray levels (a grayscale JPEG).
    std::vector<uint8_t> colors;
    std::vector<uint8_t> bits;

    // Bytes per row, padded to four: (bits x width + 31) / 32 x 4.
    static long long strideOf(int width, int bitCount) noexcept
    {
        return (static_cast<long long>(bitCount) * width + 31) / 32 * 4;
    }
    int stride() const noexcept { return static_cast<int>(strideOf(width, bitCount)); }
    int colorCount() const noexcept { return static_cast<int>(colors.size() / 4); }
    // Row y counted from the top of the picture.
    const uint8_t* row(int y) const noexcept
    {
        const int stored = topDown ? y : height - 1 - y;
        return bits.data() + static_cast<long long>(stored) * stride();
    }
    uint8_t* row(int y) noexcept { return const_cast<uint8_t*>(static_cast<const Dib*>(this)->row(y)); }
};
