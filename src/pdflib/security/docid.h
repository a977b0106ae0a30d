// Document identifiers for the trailer's /ID.
#pragma once

#include <cstdint>
#include <string>

// 16 bytes: MD5 over 16 random bytes followed by a and b as 32-bit little-endian integers.
std::string makeDocumentId(uint32_t a, uint32_t b);
