/*
 * Builds DER encodings as byte vectors. appendLength writes definite lengths, and tlv wraps
 * content in a tag and length. oid, integer and setOf build their content and pass it through tlv,
 * so encodings nest by passing one as the content of the next.
 */
#include "pdflib/sign/der.h"

#include "base/ex.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace der {

void appendLength(Bytes& out, size_t length, size_t minOctets)
{
    // The short form is used when the length fits and no padding is asked. Otherwise 0x80|n is
    // followed by n big-endian octets: 200 gives 81 C8, and 5 with minOctets 3 gives 82 00 05.
    if (minOctets <= 1 && length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    size_t needed = 0;
    for (size_t rest = length; rest != 0; rest >>= 8)
        ++needed;
    const size_t n = std::max(needed, minOctets > 1 ? minOctets - 1 : size_t{1});
    out.push_back(static_cast<unsigned char>(0x80 | n));
    for (size_t i = n; i > 0; --i)
        out.push_back(static_cast<unsigned char>(i - 1 < sizeof(size_t) ? length >> (8 * (i - 1)) : 0));
}

Bytes tlv(uint8_t tag, const unsigned char* content, size_t length)
{
    Bytes out;
    out.reserve(length + 6);
    out.push_back(tag);
    appendLength(out, length);
    out.insert(out.end(), content, content + length);
    return out;
}

Bytes tlv(uint8_t tag, const Bytes& content)
{
    return tlv(tag, content.data(), content.size());
}

Bytes join(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* part : parts)
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

Bytes oid(std::string_view dotted)
{
    std::vector<unsigned long> arcs;
    const char* p = dotted.data();
    const char* end = p + dotted.size();
    while (p < end) {
        unsigned long arc = 0;
        // Each arc is read as a decimal number and one following dot is skipped. Any other
        // character makes the next read fail, so "1..2" throws.
        const auto r = std::from_chars(p, end, arc);
        if (r.ec != std::errc())
            throw Ex("signature", __LINE__, "invalid object identifier");
        arcs.push_back(arc);
        p = r.ptr < end && *r.ptr == '.' ? r.ptr + 1 : r.ptr;
    }
    if (arcs.size() < 2)
        throw Ex("signature", __LINE__, "invalid object identifier");
    Bytes content;
    // Base-128 groups go most significant first, with the high bit on all but the last. Ten groups
    // hold any 64-bit value; 840 becomes 86 48.
    auto base128 = [&content](unsigned long v) {
        unsigned char groups[10];
        int n = 0;
        do {
            groups[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1)
            content.push_back(groups[--n] | 0x80);
        content.push_back(groups[0]);
    };
    // The first two arcs share one subcomponent: 1.2 gives 1*40+2 = 42.
    base128(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        base128(arcs[i]);
    return tlv(0x06, content);
}

Bytes integer(unsigned value)
{
    Bytes content;
    do {
        content.insert(content.begin(), static_cast<unsigned char>(value));
        value >>= 8;
    } while (value != 0);
    // A leading zero keeps the value non-negative: 128 encodes as 02 02 00 80.
    if (content.front() & 0x80)
        content.insert(content.begin(), 0);
    return tlv(0x02, content);
}

Bytes setOf(std::vector<Bytes> elements, uint8_t tag)
{
    // DER orders a SET OF by the encodings as octet strings, the shorter one first on a tie.
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        const size_t n = std::min(a.size(), b.size());
        const int order = n > 0 ? std::memcmp(a.data(), b.data(), n) : 0;
        return order != 0 ? order < 0 : a.size() < b.size();
    });
    Bytes content;
    for (const Bytes& e : elements)
        content.insert(content.end(), e.begin(), e.end());
    return tlv(tag, content);
}

} // namespace der
