/*
 * Parses DER into a tree of AsnNode objects. The constructor reads the identifier and the length,
 * and checks that the content fits in the bytes it may read. For a constructed item it then parses
 * the children one after another, each starting where the previous one ended, until the content is
 * used up. Each node points into the caller's bytes and owns its children; it deletes them in its
 * destructor, or at once when parsing a child throws.
 */
#include "pdflib/sign/asnnode.h"

#include "base/ex.h"

namespace {
constexpr const char* kStem = "asn1parse";

[[noreturn]] void headerFailed() { throw Ex(kStem, 147, "getItem failed"); }
} // namespace

AsnNode::AsnNode(const unsigned char* data, size_t size, AsnNode* parent, int depth) : raw_(data), parent_(parent)
{
    // Depth counts from 0 at the root, so 65 levels (depth 0 to 64) are accepted before this
    // throws.
    if (depth > kMaxDepth)
        throw Ex(kStem, 140, "ASN.1 nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    readHeader(size);
    if (indefinite_)
        throw Ex(kStem, 151, "indefinite length not currently supported in asn.1 parser");
    // Compared as counts, never as pointers: a length near 2^32 must not wrap an address.
    if (length_ > size - headerLength_)
        throw Ex(kStem, 162, "invalid length");
    if (!constructed())
        return;
    try {
        size_t offset = headerLength_;
        // Each child may read only up to its parent's content end, so it cannot reach past it.
        // Every header is at least two bytes long, so each child moves offset forward and the loop
        // ends.
        const size_t contentEnd = headerLength_ + length_;
        while (offset < contentEnd) {
            // The null slot is pushed before the child is made, so when the child throws, the
            // cleanup below sees only earlier children and a null.
            children_.push_back(nullptr);
            children_.back() = new AsnNode(data + offset, contentEnd - offset, this, depth + 1);
            offset += children_.back()->totalLength();
        }
    } catch (...) {
        for (AsnNode* child : children_)
            delete child;
        throw;
    }
}

AsnNode::~AsnNode()
{
    for (AsnNode* child : children_)
        delete child;
}

void AsnNode::readHeader(size_t size)
{
    size_t at = 0;
    if (at >= size)
        headerFailed();
    const unsigned char identifier = raw_[at++];
    classBits_ = identifier & 0xE0;
    tag_ = identifier & 0x1F;
    // Tag 31 selects the high-tag form: at most four further bytes of 7 bits each, ending at the
    // first byte without its top bit; for example 0x81 0x01 gives 129.
    if (tag_ == 31) {
        tag_ = 0;
        for (int count = 0;; ++count) {
            if (count == 4 || at >= size)
                headerFailed();
            const unsigned char b = raw_[at++];
            tag_ = tag_ << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
    }
    if (at >= size)
        headerFailed();
    const unsigned char first = raw_[at++];
    if (first < 0x80) {
        length_ = first;
    } else if (first == 0x80) {
        indefinite_ = true;
    } else {
        // Long form: up to four big-endian length bytes; for example 0x82 0x01 0x00 gives 256.
        const int count = first & 0x7F;
        if (count > 4 || size - at < static_cast<size_t>(count))
            headerFailed();
        uint32_t length = 0;
        for (int i = 0; i < count; ++i)
            length = length << 8 | raw_[at++];
        length_ = length;
    }
    headerLength_ = at;
}

AsnNode* AsnNode::getChild(size_t index) const
{
    if (index >= children_.size())
        throw Ex(kStem, 186, "getChild - out of bounds child index");
    return children_[index];
}

uint32_t AsnNode::getInteger() const
{
    if (tag_ != 2)
        throw Ex(kStem, 214, "ASN.1 error: expected integer");
    uint32_t value = 0;
    const unsigned char* content = contentStart();
    // Example: the content bytes 01 00 give 256.
    for (size_t i = 0; i < length_; ++i)
        value = value << 8 | content[i];
    return value;
}
