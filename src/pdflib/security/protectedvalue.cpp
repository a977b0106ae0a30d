/*
 * Turns hex text into bytes, deciphers them with RC4 under the caller's key or the built-in one,
 * and returns them as narrow bytes or as UTF-16LE text. Both public decoders share one template,
 * so narrow and wide hex text take the same steps. readSigningPin chains a registry read, the wide
 * decoding and a narrowing.
 */
#include "pdflib/security/protectedvalue.h"

#include "base/text.h"
#include "pdflib/security/rc4.h"
#include "platform/registry/regkey.h"

#include <cstring>
#include <vector>

namespace {

constexpr char kBuiltInKey[] = "plovertuskMarrow";

int hexDigit(char32_t c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return 0;
}

template <typename Text>
std::vector<unsigned char> decipher(const Text& hexText, const char* key)
{
    // A null key would reach strlen and an empty one would make rc4Schedule throw, so both fall
    // back to the built-in key.
    if (!key || !*key)
        key = kBuiltInKey;
    // Two hex digits per byte, high digit first: "4a1" gives the single byte 0x4A before
    // deciphering, and the odd last digit is dropped.
    std::vector<unsigned char> bytes(hexText.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(hexDigit(static_cast<char32_t>(hexText[2 * i])) << 4 |
                                              hexDigit(static_cast<char32_t>(hexText[2 * i + 1])));
    if (!bytes.empty())
        rc4Crypt(reinterpret_cast<const unsigned char*>(key), static_cast<int>(std::strlen(key)), bytes.data(),
                 bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

} // namespace

std::u16string decodeProtectedValue(std::u16string_view hexText, const char* key)
{
    const std::vector<unsigned char> bytes = decipher(hexText, key);
    // Bytes pair low byte first: 0x41 0x00 becomes u'A'. An odd last byte is dropped.
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
}

std::string decodeHexRc4(std::string_view hexText, const char* key)
{
    const std::vector<unsigned char> bytes = decipher(hexText, key);
    return std::string(bytes.begin(), bytes.end());
}

std::string readSigningPin()
{
    const RegKey key(u"Software\\Ravenquill", KEY_READ);
    const std::u16string hex = key.readString(u"ssp");
    if (hex.empty())
        return {};
    return toNarrow(decodeProtectedValue(hex));
}
