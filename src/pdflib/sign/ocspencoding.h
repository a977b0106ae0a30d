// The two encodings of an OCSP request sent by GET: base64 text and URL percent-escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Base64 in lines of 76 characters, each ending in a line feed, the last line too, then a NUL.
// `textLength` gets the characters before the NUL. Returns 0, or -1 (writing nothing) when a pointer
// is null or `bufferSize` is below 4 * ceil(length / 3) + that / 76 + 2.
int base64Encode(const void* data, size_t length, char* buffer, size_t bufferSize, size_t* textLength);

// Escapes every byte except letters, digits and "*-.:_@" as "%" and two upper-case hex digits.
std::string percentEncode(std::string_view text);
