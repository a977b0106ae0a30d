/*
 * Encodes bytes for an OCSP request sent by GET. base64Encode writes padded base64 into the
 * caller's buffer, with a line feed after every 76 characters and one at the end. percentEncode
 * escapes text for a URL.
 */
#include "pdflib/sign/ocspencoding.h"

#include "base/text.h"

int base64Encode(const void* data, size_t length, char* buffer, size_t bufferSize, size_t* textLength)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t characters = (length + 2) / 3 * 4;
    // Example: 4 bytes give 8 characters, so at least 10 bytes are needed for the text, a final
    // line feed and the NUL. Empty input needs 2 and yields a lone line feed.
    if (!data || !buffer || !textLength || bufferSize < characters + characters / 76 + 2)
        return -1;
    const auto* in = static_cast<const unsigned char*>(data);
    size_t out = 0;
    size_t onLine = 0;
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        // Packs up to three bytes into 24 bits, taking missing ones as zero, so a single byte left
        // gives two characters and "==".
        const unsigned group = in[i] << 16 | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        buffer[out++] = kAlphabet[group >> 18];
        buffer[out++] = kAlphabet[group >> 12 & 63];
        buffer[out++] = left > 1 ? kAlphabet[group >> 6 & 63] : '=';
        buffer[out++] = left > 2 ? kAlphabet[group & 63] : '=';
        onLine += 4;
        if (onLine == 76) {
            buffer[out++] = '\n';
            onLine = 0;
        }
    }
    buffer[out++] = '\n';
    buffer[out] = '\0';
    *textLength = out;
    return 0;
}

std::string percentEncode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
                          b == '-' || b == '.' || b == ':' || b == '_' || b == '@';
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += toHex(&b, 1, true);
        }
    }
    return out;
}
