// The enciphered registry texts: the PIN in "ssp" and the remote signing server's reason.
#include "base/text.h"
#include "pdflib/security/protectedvalue.h"
#include "pdflib/security/rc4.h"
#include "platform/registry/regkey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// What whoever sets a PIN writes: the RC4 cipher text of the UTF-16LE bytes, as hex.
std::string encipher(std::u16string_view text, const char* key = "plovertuskMarrow")
{
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    rc4Crypt(reinterpret_cast<const unsigned char*>(key), static_cast<int>(std::strlen(key)),
             reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<unsigned char*>(bytes.data()),
             static_cast<int>(bytes.size()));
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

TEST(ProtectedValue, Decoding)
{
    const std::string hex = encipher(u"Pin\u00e9\u20ac");
    EXPECT_EQ(decodeProtectedValue(toWide(hex)), u"Pin\u00e9\u20ac");
    // Lower-case digits are the same; the built-in key given explicitly is the same key.
    std::string lower = hex;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(decodeProtectedValue(toWide(lower), "plovertuskMarrow"), u"Pin\u00e9\u20ac");
    // 8 hex digits are two characters; an odd last digit is dropped.
    EXPECT_EQ(decodeProtectedValue(toWide(encipher(u"42"))), u"42");
    EXPECT_EQ(decodeProtectedValue(toWide(encipher(u"42") + "7")), u"42");
    EXPECT_EQ(decodeProtectedValue(u""), u"");
    // Another key gives another text.
    EXPECT_EQ(decodeProtectedValue(toWide(encipher(u"42", "other")), "other"), u"42");
    EXPECT_NE(decodeProtectedValue(toWide(encipher(u"42", "other"))), u"42");

    // The narrow twin keeps the bytes; a character that is no hex digit counts as 0.
    EXPECT_EQ(decodeHexRc4(encipher(u"A")), std::string("A\0", 2));
    EXPECT_EQ(decodeHexRc4("zz"), decodeHexRc4("00"));
}

TEST(ProtectedValue, SigningPinFromTheRegistry)
{
    RegKey key(u"Software\\Ravenquill", KEY_ALL_ACCESS);
    ASSERT_TRUE(key.isOpen());
    auto setSsp = [&](const std::u16string& text) {
        const auto* data = reinterpret_cast<const BYTE*>(text.c_str());
        ASSERT_EQ(RegSetValueExW(key.key(), u"ssp", 0, REG_SZ, data, static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
    };
    RegDeleteValueW(key.key(), u"ssp");
    EXPECT_EQ(readSigningPin(), "");
    setSsp(u"");
    EXPECT_EQ(readSigningPin(), "");
    setSsp(toWide(encipher(u"12\u00e934")));
    EXPECT_EQ(readSigningPin(), "12\xC3\xA9" "34");
    RegDeleteValueW(key.key(), u"ssp");
}

} // namespace
