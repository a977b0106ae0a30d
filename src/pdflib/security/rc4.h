// RC4, the stream cipher of the PDF standard security handler and of the enciphered registry texts.
// Our own: OpenSSL keeps RC4 only in its legacy provider, which we do not load.
#pragma once

#include <cstdint>

// The key schedule: `state` becomes the permutation for the key. Throws ProgramError for an empty key.
void rc4Schedule(const unsigned char* key, int keyLength, unsigned char state[256]);

// One keystream byte; `i` and `j` start at 0 after the schedule.
unsigned char rc4Byte(unsigned char state[256], int& i, int& j) noexcept;

// output = input XOR keystream; input and output may be the same buffer.
void rc4Crypt(const unsigned char* key, int keyLength, const unsigned char* input, unsigned char* output, int length);
