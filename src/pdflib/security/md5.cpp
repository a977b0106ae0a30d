/*
 * Computes MD5 digests in pieces. update takes bytes in any amounts, runs transform on each full
 * 64-byte block and keeps a shorter tail in buffer_, while length_ counts every byte it has been
 * given. final pads the message, adds its length and writes the four state words as the digest. A
 * digest comes from any number of update calls followed by one final call, which md5Digest does in
 * one call and md5Hex turns into hex text.
 */
#include "pdflib/security/md5.h"

#include "base/text.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Reads four bytes as one 32-bit word, first byte lowest, which is how MD5 reads its message words
// and writes its digest.
uint32_t loadLittle(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeLittle(unsigned char* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Per-step shifts and the sines' constants of RFC 1321, section 3.4.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

} // namespace

Md5::Md5()
    : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}
{
}

// Runs 64 steps over one block in four rounds of 16, each round with its own mixing function and
// order of message words. For example, step 20 in the second round reads word (5 × 20 + 1) % 16 =
// 5. The four working words shift along at each step and are added back into state_ at the end.
void Md5::transform(const unsigned char block[64])
{
    uint32_t word[16];
    for (int i = 0; i < 16; ++i)
        word[i] = loadLittle(block + 4 * i);

    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int step = 0; step < 64; ++step) {
        uint32_t f;
        int index;
        switch (step / 16) {
        case 0: f = (b & c) | (~b & d); index = step; break;
        case 1: f = (d & b) | (~d & c); index = (5 * step + 1) % 16; break;
        case 2: f = b ^ c ^ d; index = (3 * step + 5) % 16; break;
        default: f = c ^ (b | ~d); index = (7 * step) % 16; break;
        }
        const uint32_t rotated = std::rotl(a + f + kSine[step] + word[index], kShift[step]);
        a = d;
        d = c;
        c = b;
        b += rotated;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(const void* data, size_t length)
{
    auto* bytes = static_cast<const unsigned char*>(data);
    // length_ % 64 is the number of bytes waiting in buffer_ from earlier calls. For example,
    // after 70 bytes in total, 6 are held.
    size_t held = static_cast<size_t>(length_ % 64);
    length_ += length;
    if (held > 0) {
        const size_t take = std::min(length, 64 - held);
        std::memcpy(buffer_ + held, bytes, take);
        bytes += take;
        length -= take;
        // If the new bytes still do not complete the held block, they only wait in buffer_.
        if (held + take < 64)
            return;
        transform(buffer_);
    }
    // Whole blocks are hashed straight from the caller's data, and any tail under 64 bytes is
    // copied for the next call.
    for (; length >= 64; bytes += 64, length -= 64)
        transform(bytes);
    if (length > 0)
        std::memcpy(buffer_, bytes, length);
}

void Md5::final(unsigned char out[16])
{
    // A one bit, zeros up to 56 bytes modulo 64, then the message length in bits, little-endian.
    const uint64_t bits = length_ * 8;
    static constexpr unsigned char kPadding[64] = {0x80};
    const size_t held = static_cast<size_t>(length_ % 64);
    // The padding brings the count to 56 modulo 64. Held 10 gives 46 bytes; held 60 gives 60
    // bytes, reaching 56 in the next block. Either way the 8 length bytes then fill the block
    // exactly.
    update(kPadding, held < 56 ? 56 - held : 120 - held);
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(lengthBytes, sizeof lengthBytes);
    for (int i = 0; i < 4; ++i)
        storeLittle(out + 4 * i, state_[i]);
}

void md5Digest(const void* data, size_t length, unsigned char out[16])
{
    Md5 md5;
    md5.update(data, length);
    md5.final(out);
}

std::string md5Hex(std::string_view data, bool upperCase)
{
    unsigned char digest[16];
    md5Digest(data.data(), data.size(), digest);
    return toHex(digest, sizeof digest, upperCase);
}
