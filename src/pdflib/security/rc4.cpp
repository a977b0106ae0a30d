/*
 * Implements RC4 in three steps: a key schedule that permutes 256 state bytes, a generator that
 * moves two indices for each keystream byte, and rc4Crypt, which runs both over a fresh state on
 * each call, so no keystream carries from one call to the next.
 */
#include "pdflib/security/rc4.h"

#include "base/ex.h"

#include <utility>

void rc4Schedule(const unsigned char* key, int keyLength, unsigned char state[256])
{
    if (!key || keyLength <= 0)
        throw ProgramError("rc4", __LINE__, "RC4 key is empty");
    for (int k = 0; k < 256; ++k)
        state[k] = static_cast<unsigned char>(k);
    int j = 0;
    for (int k = 0; k < 256; ++k) {
        // The key repeats across the 256 steps: with a 5-byte key, position 7 mixes in key[2].
        j = (j + state[k] + key[k % keyLength]) & 0xFF;
        std::swap(state[k], state[j]);
    }
}

unsigned char rc4Byte(unsigned char state[256], int& i, int& j) noexcept
{
    i = (i + 1) & 0xFF;
    j = (j + state[i]) & 0xFF;
    std::swap(state[i], state[j]);
    return state[(state[i] + state[j]) & 0xFF];
}

void rc4Crypt(const unsigned char* key, int keyLength, const unsigned char* input, unsigned char* output, int length)
{
    unsigned char state[256];
    rc4Schedule(key, keyLength, state);
    int i = 0, j = 0;
    for (int k = 0; k < length; ++k)
        output[k] = input[k] ^ rc4Byte(state, i, j);
}
