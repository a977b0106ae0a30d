// A small DER reader for certificate extensions and the responses of time-stamp and OCSP servers.
// The input comes from the network, so every length is checked against the bytes given before use
// and nesting is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class AsnNode {
public:
    // Deeper nesting than any certificate or response we read; a hostile input cannot exhaust the
    // stack.
    static constexpr int kMaxDepth = 64;

    // Parses the one item at the start of `data` (of which `size` bytes may be read) and, for a
    // constructed item, its children. The bytes must outlive the node. Throws `Ex` (stem asn1parse).
    AsnNode(const unsigned char* data, size_t size) : AsnNode(data, size, nullptr, 0) {}
    virtual ~AsnNode();
    AsnNode(const AsnNode&) = delete;
    AsnNode& operator=(const AsnNode&) = delete;

    const unsigned char* rawStart() const noexcept { return raw_; }
    unsigned classBits() const noexcept { return classBits_; } // top three bits of the identifier
    bool constructed() const noexcept { return (classBits_ & 0x20) != 0; }
    uint32_t tagNumber() const noexcept { return tag_; }
    size_t contentLength() const noexcept { return length_; }
    bool indefinite() const noexcept { return indefinite_; }
    size_t headerLength() const noexcept { return headerLength_; }
    const unsigned char* headerBytes() const noexcept { return raw_; }
    const unsigned char* contentStart() const noexcept { return raw_ + headerLength_; }
    const unsigned char* end() const noexcept { return raw_ + headerLength_ + length_; }
    size_t totalLength() const noexcept { return headerLength_ + length_; }

    size_t childCount() const noexcept { return children_.size(); }
    AsnNode* getChild(size_t index) const;
    AsnNode* parent() const noexcept { return parent_; }

    // The content of an INTEGER, most significant byte first, in 32 bits (no sign extension; of a
    // longer content the low 32 bits remain).
    uint32_t getInteger() const;

private:
    AsnNode(const unsigned char* data, size_t size, AsnNode* parent, int depth);
    void readHeader(size_t size);

    const unsigned char* raw_ = nullptr;
    unsigned classBits_ = 0;
    uint32_t tag_ = 0;
    size_t length_ = 0;
    bool indefinite_ = false;
    size_t headerLength_ = 0;
    std::vector<AsnNode*> children_;
    AsnNode* parent_ = nullptr;
};
