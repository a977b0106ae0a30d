// The password algorithms of the standard security handler (ISO 32000-1 7.6.3.3 and 7.6.3.4):
// the owner entry, the file key, the user entry and the user-password check.
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/security/docid.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/standardcrypt.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kSrc = "pdfcrypt";

// ISO 32000-1 7.6.3.3, algorithm 2 step a: what pads a password to 32 bytes.
constexpr unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                        0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                        0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Passwords longer than a Windows path are cut there, as the ANSI conversion always did.
constexpr size_t kMaxPasswordBytes = 260;

void padPassword(std::string_view password, unsigned char out[32]) noexcept
{
    const size_t n = std::min<size_t>(password.size(), 32);
    std::memcpy(out, password.data(), n);
    std::memcpy(out + n, kPadding, 32 - n);
}

// Revisions 2 to 4 take a password as single bytes, which readers of the file derive from the
// password in Windows-1252 (the ANSI code page these files were made on). A character that table
// cannot hold is refused: turned into "?" it would make a password nobody could type.
std::string ansiPassword(std::u16string_view password)
{
    std::string bytes = toWinAnsi(password);
    for (size_t i = 0; i < password.size() && i < bytes.size(); ++i)
        if (bytes[i] == '?' && password[i] != u'?')
            throw Ex(kSrc, __LINE__, "A password may hold only characters of the Windows-1252 character set");
    if (bytes.size() > kMaxPasswordBytes)
        bytes.resize(kMaxPasswordBytes);
    return bytes;
}

int firstUnit(std::u16string_view text) noexcept
{
    return text.empty() ? 0 : text[0];
}

// RC4 `rounds` more times over `data`, under the key with each byte XOR-ed with the round number
// (1 .. rounds; or rounds .. 0 going down).
void rc4Rounds(const unsigned char* key, int keyLength, unsigned char* data, int length, bool down)
{
    unsigned char roundKey[32];
    for (int step = 0; step < 20; ++step) {
        const int i = down ? 19 - step : step;
        if (!down && i == 0)
            continue;
        for (int k = 0; k < keyLength; ++k)
            roundKey[k] = key[k] ^ static_cast<unsigned char>(i);
        rc4Crypt(roundKey, keyLength, data, data, length);
    }
    OPENSSL_cleanse(roundKey, sizeof roundKey);
}

} // namespace

StandardPdfCrypt::StandardPdfCrypt(std::u16string_view userPassword, std::u16string_view ownerPassword,
                                   int permissions, int keyLength, std::u16string_view algorithm,
                                   const unsigned char* documentId, int documentIdLength)
{
    keyLength_ = keyLength;
    permissions_ = permissions;
    if (documentId && documentIdLength > 0) {
        documentId_.assign(reinterpret_cast<const char*>(documentId), static_cast<size_t>(documentIdLength));
    } else {
        const int salt = firstUnit(userPassword) + keyLength + firstUnit(ownerPassword);
        documentId_ = makeDocumentId(static_cast<uint32_t>(permissions), static_cast<uint32_t>(salt));
    }

    const char16_t letter = algorithm.empty() ? u'\0' : algorithm[0];
    const bool rc4 = letter == u'r' || letter == u'R';
    const bool aes = letter == u'a' || letter == u'A';
    if (keyLength == 5 && rc4) {
        version_ = 1;
        revision_ = 2;
    } else if (keyLength == 16 && rc4) {
        version_ = 2;
        revision_ = 3;
    } else if (keyLength == 16 && aes) {
        version_ = 4;
        revision_ = 4;
        auto identity = std::make_unique<CryptFilter>();
        identity->name = "/Identity";
        identity->authEvent = CryptFilter::NoEvent;
        auto standard = std::make_unique<CryptFilter>();
        standard->name = "/StdCF";
        standard->method = CryptFilter::Aes;
        standard->authEvent = CryptFilter::DocOpen;
        standard->length = 16;
        streamFilter_ = stringFilter_ = standard.get();
        cryptFilters_.push_back(std::move(identity));
        cryptFilters_.push_back(std::move(standard));
    } else {
        throw Ex(kSrc, 839, "Unsupported constructor encryption algorithm");
    }
    encryptMetadata_ = true;

    const std::string user = ansiPassword(userPassword);
    const std::string owner = ansiPassword(ownerPassword);
    calculate_O_key(user, owner);
    calculate_U_key(user);
}

std::string StandardPdfCrypt::passwordBytes(std::u16string_view password)
{
    return ansiPassword(password);
}

StandardPdfCrypt::~StandardPdfCrypt()
{
    OPENSSL_cleanse(fileKey_, sizeof fileKey_);
    OPENSSL_cleanse(paddedPassword_, sizeof paddedPassword_);
}

// Algorithm 3: the owner entry /O.
void StandardPdfCrypt::calculate_O_key(std::string_view user, std::string_view owner)
{
    unsigned char padded[32];
    padPassword(owner.empty() ? user : owner, padded);
    unsigned char digest[16];
    md5Digest(padded, 32, digest);
    if (revision_ > 2)
        for (int i = 0; i < 50; ++i)
            md5Digest(digest, 16, digest);
    if (revision_ < 2)
        throw Ex(kSrc, 477, "Unsupported security handler revision");

    // The RC4 key is the first n bytes of the digest: 5 for revision 2, else the key length.
    const int n = revision_ == 2 ? 5 : std::clamp(keyLength_, 1, 16);
    padPassword(user, paddedPassword_);
    std::memcpy(ownerEntry_, paddedPassword_, 32);
    rc4Crypt(digest, n, ownerEntry_, ownerEntry_, 32);
    if (revision_ > 2)
        rc4Rounds(digest, n, ownerEntry_, 32, false);
    OPENSSL_cleanse(padded, sizeof padded);
    OPENSSL_cleanse(digest, sizeof digest);
}

// Algorithm 2: the file key from a password.
void StandardPdfCrypt::computeFileKey(std::string_view password)
{
    padPassword(password, paddedPassword_);
    Md5 md5;
    md5.update(paddedPassword_, 32);
    md5.update(ownerEntry_, 32);
    unsigned char p[4];
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(static_cast<uint32_t>(permissions_) >> (8 * i));
    md5.update(p, 4);
    md5.update(documentId_.data(), documentId_.size());
    if (revision_ >= 4 && !encryptMetadata_) {
        static const unsigned char kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        md5.update(kNoMetadata, 4);
    }
    std::memset(fileKey_, 0, sizeof fileKey_);
    md5.final(fileKey_);
    fileKeyLength_ = 5;
    if (revision_ >= 3) {
        // The key buffer holds 32 bytes; a /Length of 256 asks for all of them (of which MD5 fills
        // 16), and the key operations refuse such a key later.
        fileKeyLength_ = std::clamp(keyLength_, 1, static_cast<int>(sizeof fileKey_));
        for (int i = 0; i < 50; ++i)
            md5Digest(fileKey_, static_cast<size_t>(fileKeyLength_), fileKey_);
    }
}

// Algorithms 4 and 5: the user entry /U.
void StandardPdfCrypt::calculate_U_key(std::string_view user)
{
    computeFileKey(user);
    if (revision_ < 2)
        throw Ex(kSrc, 550, "Unsupported security handler revision - calculate_U_key");
    if (revision_ == 2) {
        rc4Crypt(fileKey_, fileKeyLength_, kPadding, userEntry_, 32);
        return;
    }
    Md5 md5;
    md5.update(kPadding, 32);
    md5.update(documentId_.data(), documentId_.size());
    unsigned char hash[16];
    md5.final(hash);
    rc4Crypt(fileKey_, fileKeyLength_, hash, hash, 16);
    rc4Rounds(fileKey_, fileKeyLength_, hash, 16, false);
    std::memcpy(userEntry_, hash, 16);
    std::memset(userEntry_ + 16, 0, 16);
}

bool StandardPdfCrypt::authenticateEmptyPassword()
{
    return authenticateUserPassword(ansiPassword(u""));
}

// Algorithms 6 (user password) on the stored /U: decrypt it back and compare.
bool StandardPdfCrypt::authenticateUserPassword(std::string_view password)
{
    unsigned char savedPadded[32], savedKey[32];
    std::memcpy(savedPadded, paddedPassword_, 32);
    std::memcpy(savedKey, fileKey_, 32);
    const int savedKeyLength = fileKeyLength_;

    computeFileKey(password.substr(0, std::min(password.size(), kMaxPasswordBytes)));
    bool right = false;
    if (revision_ == 2) {
        unsigned char check[32];
        rc4Crypt(fileKey_, fileKeyLength_, userEntry_, check, 32);
        right = std::memcmp(check, kPadding, 32) == 0;
    } else if (revision_ >= 3) {
        unsigned char check[16];
        std::memcpy(check, userEntry_, 16);
        rc4Rounds(fileKey_, fileKeyLength_, check, 16, true);
        Md5 md5;
        md5.update(kPadding, 32);
        md5.update(documentId_.data(), documentId_.size());
        unsigned char expected[16];
        md5.final(expected);
        right = std::memcmp(check, expected, 16) == 0;
    }
    if (!right) {
        std::memcpy(paddedPassword_, savedPadded, 32);
        std::memcpy(fileKey_, savedKey, 32);
        fileKeyLength_ = savedKeyLength;
    }
    OPENSSL_cleanse(savedPadded, sizeof savedPadded);
    OPENSSL_cleanse(savedKey, sizeof savedKey);
    return right;
}
