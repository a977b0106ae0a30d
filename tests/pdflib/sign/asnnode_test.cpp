// The DER reader on well-formed items and on the hostile shapes a network response can take.
#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/derlength.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The message of the Ex that parsing `der` throws, or "" when it parses.
std::string parseError(const Bytes& der)
{
    try {
        // Construction alone reports the errors the tests below expect, including those in nested
        // children.
        AsnNode node(der.data(), der.size());
    } catch (const Ex& e) {
        return e.message();
    }
    return "";
}

// `depth` SEQUENCEs, each holding the next, around an empty one; long-form lengths so any depth fits.
Bytes nestedSequences(int depth)
{
    Bytes der;
    der.reserve(static_cast<size_t>(depth) * 6 + 2);
    for (int level = depth; level >= 1; --level) {
        // Each level's header is 6 bytes: 0x30, 0x84 and four length bytes. Level L holds the
        // headers of the L-1 levels inside it plus the 2-byte empty sequence; for depth 2 the
        // outer level holds 2 + 6 = 8 bytes. The total is 6 * depth + 2, as reserved.
        const uint32_t n = 2 + 6 * static_cast<uint32_t>(level - 1); // what this level holds
        der.insert(der.end(), {0x30, 0x84, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    der.insert(der.end(), {0x30, 0x00});
    return der;
}

TEST(AsnNode, ReadsNestedItemsWithTheirHeadersAndParents)
{
    // SEQUENCE { INTEGER 0x0102, [0] { OCTET STRING "ab" }, OID 1.3.6.1.5.5.7.48.1 }
    const Bytes der = {0x30, 0x14, 0x02, 0x02, 0x01, 0x02, 0xA0, 0x04, 0x04, 0x02, 'a',  'b',
                       0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
    // 22 bytes: the 2-byte header plus content of 0x14 = 20.
    ASSERT_EQ(der.size(), 21u + 1);
    AsnNode root(der.data(), der.size());
    EXPECT_EQ(root.tagNumber(), 16u);
    EXPECT_TRUE(root.constructed());
    EXPECT_EQ(root.headerLength(), 2u);
    // end() points one past the last content byte, which here is the end of the buffer.
    EXPECT_EQ(root.end(), der.data() + der.size());
    ASSERT_EQ(root.childCount(), 3u);
    EXPECT_EQ(root.getChild(0)->getInteger(), 0x0102u);
    const AsnNode* tagged = root.getChild(1);
    // 0xA0 keeps the context-specific class with the constructed bit, while the tag number is 0.
    EXPECT_EQ(tagged->classBits(), 0xA0u);
    EXPECT_EQ(tagged->tagNumber(), 0u);
    ASSERT_EQ(tagged->childCount(), 1u);
    const AsnNode* octets = tagged->getChild(0);
    EXPECT_EQ(octets->parent(), tagged);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(octets->contentStart()), octets->contentLength()), "ab");
    EXPECT_EQ(root.getChild(2)->tagNumber(), 6u);
    // rawStart points at the identifier byte: 2 header bytes + 4 for the INTEGER + 6 for the
    // tagged item = offset 12.
    EXPECT_EQ(root.getChild(2)->rawStart(), der.data() + 12);
}

TEST(AsnNode, HighTagNumbersAndLongLengths)
{
    // [APPLICATION 0x81 0x01 = 129] primitive with a two-byte long-form length of 3.
    const Bytes der = {0x5F, 0x81, 0x01, 0x82, 0x00, 0x03, 1, 2, 3};
    AsnNode node(der.data(), der.size());
    EXPECT_EQ(node.tagNumber(), 129u);
    EXPECT_EQ(node.classBits(), 0x40u);
    // The header is 1 identifier byte + 2 tag bytes + 1 length-form byte + 2 length bytes = 6.
    EXPECT_EQ(node.headerLength(), 6u);
    EXPECT_EQ(node.contentLength(), 3u);
}

TEST(AsnNode, IntegersKeepTheirLowThirtyTwoBitsWithoutSignExtension)
{
    struct Case {
        const char* name;
        Bytes der;
        uint32_t value;
    } cases[] = {
        {"empty content is zero", {0x02, 0x00}, 0},
        {"one byte", {0x02, 0x01, 0x7F}, 0x7F},
        {"negative byte is not sign-extended", {0x02, 0x01, 0xFF}, 0xFF},
        {"longer content keeps the low bits", {0x02, 0x05, 0x01, 0x12, 0x34, 0x56, 0x78}, 0x12345678},
    };
    for (const Case& c : cases) {
        AsnNode node(c.der.data(), c.der.size());
        EXPECT_EQ(node.getInteger(), c.value) << c.name;
    }
    const Bytes octets = {0x04, 0x01, 0x00};
    AsnNode notInteger(octets.data(), octets.size());
    // The inner handler checks the message and then rethrows, so EXPECT_THROW still sees the Ex
    // type.
    EXPECT_THROW(
        {
            try {
                notInteger.getInteger();
            } catch (const Ex& e) {
                EXPECT_EQ(e.message(), "ASN.1 error: expected integer");
                throw;
            }
        },
        Ex);
    try {
        // A primitive item reports no children, so index 0 is already out of bounds.
        notInteger.getChild(0);
        FAIL() << "a primitive item has no child";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "getChild - out of bounds child index");
        EXPECT_EQ(e.line(), 186);
    }
}

TEST(AsnNode, HostileInputEndsWithACleanError)
{
    struct Case {
        const char* name;
        Bytes der;
        const char* message;
    } cases[] = {
        {"no bytes", {}, "getItem failed"},
        {"identifier only", {0x30}, "getItem failed"},
        {"high tag running off the end", {0x1F, 0x81}, "getItem failed"},
        {"four continuation bytes of a tag", {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}, "getItem failed"},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1}, "getItem failed"},
        {"length bytes past the end", {0x04, 0x82, 0x01}, "getItem failed"},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, "indefinite length not currently supported in asn.1 parser"},
        {"primitive content past the end", {0x04, 0x05, 1, 2}, "invalid length"},
        {"length near 2^32 cannot wrap", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "invalid length"},
        {"child past the end of its parent", {0x30, 0x03, 0x30, 0x05, 0x00, 0x00, 0x00, 0x00}, "invalid length"},
        {"child header cut by the parent", {0x30, 0x01, 0x02, 0x01, 0x00}, "getItem failed"},
        {"nesting deeper than the bound", nestedSequences(AsnNode::kMaxDepth + 1), "ASN.1 nesting deeper than 64 levels"},
        {"very deep nesting", nestedSequences(100000), "ASN.1 nesting deeper than 64 levels"},
    };
    // These cases show that tags longer than the tested continuation form, lengths of more than
    // four bytes, and lengths reaching past the buffer or the parent are refused. A length near
    // 2^32 reports "invalid length" instead of wrapping, and the 100000-level input stops at the
    // same depth check as 65 levels.
    for (const Case& c : cases)
        EXPECT_EQ(parseError(c.der), c.message) << c.name;
    // Exactly kMaxDepth levels still parse, so the bound is inclusive.
    EXPECT_EQ(parseError(nestedSequences(AsnNode::kMaxDepth)), "") << "the bound itself is allowed";
}

// The writers' headers read back through the reader, and the short form's limit.
TEST(DerLengthWriters, HeadersReadBackAndTheShortFormRefusesLongLengths)
{
    MemBuffer der;
    // encodeDerLength writes the four-byte long form even for a length of 3, while ASN1encode1
    // writes the one-byte form. That makes 6 + 2 + 1 content byte = 9 bytes, and the outer
    // sequence holds the 3-byte OCTET STRING.
    encodeDerLength(der, 0x30, 3);
    ASN1encode1(der, 0x04, 1);
    der.writeBytes("\x2A", 1);
    ASSERT_EQ(der.size(), 9);
    EXPECT_EQ(Bytes(der.data(), der.data() + 6), (Bytes{0x30, 0x84, 0, 0, 0, 3}));
    AsnNode node(der.data(), static_cast<size_t>(der.size()));
    EXPECT_EQ(node.contentLength(), 3u);
    ASSERT_EQ(node.childCount(), 1u);

    MemBuffer edge;
    // 127 is the largest length with a one-byte form; 128 throws before any byte is written, so
    // the buffer keeps its 2 bytes.
    ASN1encode1(edge, 0x02, 127);
    EXPECT_EQ(Bytes(edge.data(), edge.data() + edge.size()), (Bytes{0x02, 0x7F}));
    try {
        ASN1encode1(edge, 0x02, 128);
        FAIL() << "a length of 128 has no one-byte form";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "ASN1encode1 invalid len");
    }
    EXPECT_EQ(edge.size(), 2) << "nothing written for a refused length";
}

} // namespace
