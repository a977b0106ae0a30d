// The cipher and digest primitives against published vectors (RFC 6229 for RC4, RFC 1321 for MD5,
// NIST SP 800-38A for AES-CBC), and WinAES's checks and padding.
#include "base/ex.h"
#include "base/winerror.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/winaes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> fromHex(std::string_view hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(const unsigned char* data, int n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

TEST(Rc4, PublishedKeystreams)
{
    struct Case {
        const char* key;
        const char* keystream; // the first 32 bytes
    };
    const Case cases[] = {
        // RFC 6229, 40-bit and 128-bit keys, offsets 0 and 16.
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        const auto key = fromHex(c.key);
        std::vector<unsigned char> zeros(32, 0), out(32);
        rc4Crypt(key.data(), static_cast<int>(key.size()), zeros.data(), out.data(), 32);
        EXPECT_EQ(toHex(out.data(), 32), c.keystream) << c.key;
        // In place, and the schedule and keystream steps on their own, give the same bytes.
        rc4Crypt(key.data(), static_cast<int>(key.size()), zeros.data(), zeros.data(), 32);
        EXPECT_EQ(zeros, out);
        unsigned char state[256];
        rc4Schedule(key.data(), static_cast<int>(key.size()), state);
        int i = 0, j = 0;
        for (int k = 0; k < 32; ++k)
            ASSERT_EQ(rc4Byte(state, i, j), out[k]) << k;
    }
    // Plain text through the cipher and back.
    const std::string plain = "Plaintext";
    std::string cipher(plain.size(), '\0');
    const auto* key = reinterpret_cast<const unsigned char*>("Key");
    rc4Crypt(key, 3, reinterpret_cast<const unsigned char*>(plain.data()),
             reinterpret_cast<unsigned char*>(cipher.data()), static_cast<int>(plain.size()));
    EXPECT_EQ(toHex(reinterpret_cast<const unsigned char*>(cipher.data()), 9), "bbf316e8d940af0ad3");
    EXPECT_THROW(rc4Crypt(key, 0, nullptr, nullptr, 0), Ex);
}

TEST(Md5, Rfc1321TestSuite)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(md5Hex(text), digest) << text;
    std::string eighty;
    for (int i = 0; i < 8; ++i)
        eighty += "1234567890";
    EXPECT_EQ(md5Hex(eighty), "57edf4a22be3c955ac49da2e2107b67a");
    // The incremental form over pieces equals the one-shot digest.
    Md5 md5;
    md5.update(eighty.data(), 7);
    md5.update(eighty.data() + 7, eighty.size() - 7);
    unsigned char a[16], b[16];
    md5.final(a);
    md5Digest(eighty.data(), eighty.size(), b);
    EXPECT_EQ(toHex(a, 16), toHex(b, 16));
}

// Lengths around the block and padding edges, fed in uneven pieces, against OpenSSL's digest.
TEST(Md5, AgreesWithOpenSslAcrossBlockEdges)
{
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + 7) ^ (i >> 5));
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4999u, 5000u}) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int expectedLength = 0;
        ASSERT_EQ(EVP_Digest(data.data(), length, expected, &expectedLength, EVP_md5(), nullptr), 1);
        Md5 md5;
        for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece * 3 % 97 + 1)
            md5.update(data.data() + at, std::min(piece, length - at));
        unsigned char digest[16];
        md5.final(digest);
        EXPECT_EQ(toHex(digest, 16), toHex(expected, expectedLength)) << length;
    }
}

// NIST SP 800-38A F.2.1, F.2.3, F.2.5: CBC encryption of four blocks under keys of 16, 24, 32 bytes.
TEST(WinAes, NistCbcVectors)
{
    const char* plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        const auto key = fromHex(c.key);
        auto buffer = fromHex(plain);
        buffer.resize(80);
        WinAES aes;
        ASSERT_TRUE(aes.SetKey(key.data(), static_cast<int>(key.size())));
        ASSERT_TRUE(aes.SetIv(iv.data()));
        int n = 0;
        ASSERT_TRUE(aes.Encrypt(buffer.data(), 80, 64, n));
        // Four blocks of data, then a whole block of padding.
        ASSERT_EQ(n, 80);
        EXPECT_EQ(toHex(buffer.data(), 64), c.cipher) << c.key;
        ASSERT_TRUE(aes.Decrypt(buffer.data(), 80, 80, n));
        EXPECT_EQ(n, 64);
        EXPECT_EQ(toHex(buffer.data(), 64), plain);
    }
}

// Runs `f` and returns the WinAESException's message and code; "" when nothing was thrown.
template <typename F>
std::pair<std::string, uint32_t> failure(F f)
{
    try {
        f();
    } catch (const WinAESException& e) {
        return {e.what(), e.code()};
    }
    return {"", 0};
}

TEST(WinAes, LengthsChecksAndPadding)
{
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    WinAES aes;
    unsigned char buffer[64] = {};
    int n = 0;

    EXPECT_EQ(failure([&] { aes.Encrypt(buffer, 64, 0, n); }).first, "Encrypt(1): Key is not valid");
    EXPECT_EQ(failure([&] { aes.SetKey(key, 20); }),
              std::make_pair(std::string("SetKey: Key size is not valid"), cryptcode::BadKey));
    ASSERT_TRUE(aes.SetKey(key, 16));
    EXPECT_EQ(failure([&] { aes.Encrypt(buffer, 64, 0, n); }).first, "Encrypt(1): IV has not been set");
    ASSERT_TRUE(aes.SetIv(iv));
    // A new key needs a new IV.
    ASSERT_TRUE(aes.SetKey(key, 16));
    EXPECT_EQ(failure([&] { aes.Encrypt(buffer, 64, 0, n); }).first, "Encrypt(1): IV has not been set");
    ASSERT_TRUE(aes.SetIv(iv));

    // 0 bytes give one block, 16 bytes two; a buffer without room for the padding is refused.
    EXPECT_TRUE(aes.Encrypt(buffer, 64, 0, n));
    EXPECT_EQ(n, 16);
    EXPECT_TRUE(aes.Encrypt(buffer, 64, 16, n));
    EXPECT_EQ(n, 32);
    EXPECT_EQ(failure([&] { aes.Encrypt(buffer, 16, 16, n); }).first, "Encrypt(1): Buffer is too small");

    const auto bad = failure([&] { aes.Decrypt(buffer, 64, 20, n); });
    EXPECT_EQ(bad.first, "Decrypt(1): Data size is not a multple of block size");
    EXPECT_EQ(bad.second, cryptcode::BadData);
    EXPECT_EQ(getLastError(), cryptcode::BadData);

    // Damaged padding: BadData, and the buffer keeps every decrypted byte.
    unsigned char plain[32];
    for (int i = 0; i < 32; ++i)
        plain[i] = static_cast<unsigned char>(i + 100);
    unsigned char cipher[48];
    int cipherLength = sizeof cipher;
    ASSERT_TRUE(aes.Encrypt(plain, 32, cipher, cipherLength));
    ASSERT_EQ(cipherLength, 48);
    unsigned char wrong[32];
    std::memcpy(wrong, cipher, 32); // the padding block left out: the last byte of data is no padding
    const auto padding = failure([&] { aes.Decrypt(wrong, 32, 32, n); });
    EXPECT_EQ(padding.first, "Decrypt(1): CryptDecrypt failed - NTE_BAD_DATA (0x80090005)");
    EXPECT_EQ(n, 32);
    EXPECT_EQ(std::memcmp(wrong, plain, 32), 0);

    // Two buffers: round trip, overlap refused.
    unsigned char back[48];
    int backLength = sizeof back;
    ASSERT_TRUE(aes.Decrypt(cipher, 48, back, backLength));
    EXPECT_EQ(backLength, 32);
    EXPECT_EQ(std::memcmp(back, plain, 32), 0);
    int overlapping = 48;
    EXPECT_EQ(failure([&] { aes.Encrypt(cipher, 16, cipher + 8, overlapping); }).first, "Encrypt(2): Buffers overlap");

    // Without flag 0x10 a failure is a false result.
    WinAES quiet(WinAES::CreateContainer);
    EXPECT_FALSE(quiet.SetKey(key, 20));
    EXPECT_STREQ(winErrorName(cryptcode::BufferTooSmall), "NTE_BUFFER_TOO_SMALL");
    EXPECT_STREQ(winErrorName(0x12345), "Unknown");
}

} // namespace
