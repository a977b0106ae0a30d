// A minimal DER writer for the structures the signing code encodes itself (CMS SignedData, its
// attributes): definite lengths in their shortest form, object identifiers from dotted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace der {

using Bytes = std::vector<unsigned char>;

// The length in its shortest form, or in at least `minOctets` length octets (the first one, 0x8n,
// counted) when more than one is asked for.
void appendLength(Bytes& out, size_t length, size_t minOctets = 1);
// Tag, length and content.
Bytes tlv(uint8_t tag, const Bytes& content);
Bytes tlv(uint8_t tag, const unsigned char* content, size_t length);
// The concatenation of encodings.
Bytes join(std::initializer_list<const Bytes*> parts);
// An OBJECT IDENTIFIER from "1.2.840...".
Bytes oid(std::string_view dotted);
Bytes integer(unsigned value);
// A SET OF: the elements sorted as DER requires (by their encodings).
Bytes setOf(std::vector<Bytes> elements, uint8_t tag = 0x31);

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;

} // namespace der
