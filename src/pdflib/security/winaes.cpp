/*
 * Puts AES-CBC from OpenSSL behind Windows-style error codes and optional exceptions. A WinAES
 * owns one cipher context made at construction, takes a 16, 24 or 32-byte key through SetKey
 * (copied out of a plain-text key blob) and an IV through SetIv, then encrypts or decrypts with
 * PKCS#7 padding that it adds and checks itself. Calls must come in that order: SetKey clears any
 * IV, and Encrypt and Decrypt refuse to run without both. Every failure goes through fail, which
 * records the code and either returns false or, with ThrowOnFailure in the flags, throws
 * WinAESException. The two-buffer overloads copy into the output buffer and run the in-place ones
 * there.
 */
#include "pdflib/security/winaes.h"

#include "base/text.h"
#include "base/winerror.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// The plain-text key blob: BLOBHEADER (type, version, reserved, algorithm), the key size, the key.
constexpr unsigned char kPlainTextKeyBlob = 8;
constexpr unsigned char kBlobVersion = 2;
constexpr uint32_t kCalgAes128 = 0x660E;
constexpr uint32_t kCalgAes192 = 0x660F;
constexpr uint32_t kCalgAes256 = 0x6610;
// Type, version, two reserved bytes, then the 32-bit algorithm and the 32-bit key size: 1 + 1 + 2
// + 4 + 4 = 12 bytes before the key.
constexpr int kBlobHeaderSize = 12;

// Little-endian: 0x660E is stored as 0E 66 00 00.
void putLittle32(unsigned char* p, uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLittle32(const unsigned char* p) noexcept
{
    // The top byte is widened to 32 bits before its shift by 24, so the result is computed as
    // unsigned rather than in a promoted int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Null for any other size; SetKey admits only these three, so Encrypt and Decrypt come here with
// one of them.
const EVP_CIPHER* cbcCipher(int keySize) noexcept
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

// Half-open ranges [a, a+aLength) and [b, b+bLength) intersect: a at 100 with 16 bytes meets b at
// 110, but not b at 116.
bool overlap(const unsigned char* a, int aLength, const unsigned char* b, int bLength) noexcept
{
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + static_cast<uintptr_t>(bLength) && y < x + static_cast<uintptr_t>(aLength);
}

// Runs whole blocks through CBC without padding; false when OpenSSL fails.
bool runCbc(evp_cipher_ctx_st* context, const unsigned char* key, int keySize, const unsigned char* iv, bool encrypt,
            const unsigned char* in, int length, unsigned char* out)
{
    // Padding is off because Encrypt adds PKCS#7 itself and Decrypt checks it itself. The context
    // is set up again with key and IV on every call, so each call starts the chain at iv_ afresh.
    if (EVP_CipherInit_ex(context, cbcCipher(keySize), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1)
        return false;
    int produced = 0, tail = 0;
    // An empty input skips the update; with padding off the final step then adds nothing.
    if (length > 0 && EVP_CipherUpdate(context, out, &produced, in, length) != 1)
        return false;
    // With padding off, the final step must leave nothing over: produced plus tail has to equal
    // the input length, and OpenSSL reports failure for a partial last block.
    return EVP_CipherFinal_ex(context, out + produced, &tail) == 1 && produced + tail == length;
}

} // namespace

// Creates the cipher context at once. Without ThrowOnFailure a failure here is only recorded:
// provider_ stays null and SetKey later refuses with InvalidParameter.
WinAES::WinAES(int flags)
    : flags_(flags)
{
    AcquireContext(container_);
}

// The key and IV are wiped before the context is freed.
WinAES::~WinAES()
{
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(iv_, sizeof iv_);
    EVP_CIPHER_CTX_free(provider_);
}

// The code is recorded through setLastError before the choice between throwing and returning
// false, so callers can read it either way.
bool WinAES::fail(std::string message, uint32_t code)
{
    setLastError(code);
    if (flags_ & ThrowOnFailure)
        throw WinAESException(std::move(message), code);
    return false;
}

// The message is prefix, code name and hex code: 0x80090005 appends "NTE_BAD_DATA (0x80090005)".
bool WinAES::failWithCode(const char* prefix, uint32_t code)
{
    std::string message = prefix;
    message += winErrorName(code);
    message += formatString(" (0x%08X)", static_cast<unsigned>(code));
    return fail(std::move(message), code);
}

// An existing context is kept and a new one is made only when none is held; providerIndex_ returns
// to 0 on success.
bool WinAES::AcquireContext(const std::u16string& container)
{
    container_ = container;
    if (!provider_)
        provider_ = EVP_CIPHER_CTX_new();
    if (!provider_)
        return fail("AcquireContext: CryptAcquireContext failed", cryptcode::Fail);
    providerIndex_ = 0;
    return true;
}

bool WinAES::SetKey(const unsigned char* key, int size)
{
    // All key state is cleared first, so a failed SetKey leaves no key, and a successful one still
    // needs a new SetIv.
    OPENSSL_cleanse(key_, sizeof key_);
    haveKey_ = false;
    keySize_ = 0;
    ivSet_ = false;
    if (!provider_)
        return fail("SetKey: Provider is not valid", cryptcode::InvalidParameter);
    if (!key)
        return fail("SetKey: Key buffer is NULL", cryptcode::InvalidParameter);
    if (size != 16 && size != 24 && size != 32)
        return fail("SetKey: Key size is not valid", cryptcode::BadKey);

    // Room for the 12-byte header and the largest key, 32 bytes.
    unsigned char blob[kBlobHeaderSize + 32];
    blob[0] = kPlainTextKeyBlob;
    blob[1] = kBlobVersion;
    blob[2] = blob[3] = 0;
    putLittle32(blob + 4, size == 16 ? kCalgAes128 : size == 24 ? kCalgAes192 : kCalgAes256);
    putLittle32(blob + 8, static_cast<uint32_t>(size));
    std::memcpy(blob + kBlobHeaderSize, key, static_cast<size_t>(size));

    // Import: the blob must describe an AES key of the size it carries.
    const uint32_t algorithm = getLittle32(blob + 4);
    // The blob is read back and checked field by field; only then do the key bytes reach key_, and
    // the blob is wiped either way.
    const uint32_t blobKeySize = getLittle32(blob + 8);
    const bool valid = blob[0] == kPlainTextKeyBlob && blob[1] == kBlobVersion &&
        (algorithm == kCalgAes128 || algorithm == kCalgAes192 || algorithm == kCalgAes256) &&
        blobKeySize == static_cast<uint32_t>(size);
    if (valid)
        std::memcpy(key_, blob + kBlobHeaderSize, blobKeySize);
    OPENSSL_cleanse(blob, sizeof blob);
    if (!valid)
        return fail("SetKey: Import key failed", cryptcode::BadKey);
    keySize_ = size;
    haveKey_ = true;
    return true;
}

// A key must be set first, and since SetKey clears the IV, SetIv always comes after the latest
// SetKey.
bool WinAES::SetIv(const unsigned char* iv16)
{
    ivSet_ = false;
    if (!haveKey_)
        return fail("SetIv: key is not valid", cryptcode::BadKey);
    if (!iv16)
        return fail("SetIv: IV buffer is NULL", cryptcode::InvalidParameter);
    std::memcpy(iv_, iv16, 16);
    ivSet_ = true;
    return true;
}

// In place: buffer holds dataLength plain bytes and needs room for MaxCipherLength(dataLength),
// because the padding is written into it before encryption and the cipher text then replaces its
// contents. resultLength receives the padded length.
bool WinAES::Encrypt(unsigned char* buffer, int bufferSize, int dataLength, int& resultLength)
{
    resultLength = 0;
    if (!haveKey_)
        return fail("Encrypt(1): Key is not valid", cryptcode::BadKey);
    if (!buffer)
        return fail("Encrypt(1): Buffer is NULL", cryptcode::InvalidUserBuffer);
    if (dataLength < 0 || bufferSize < MaxCipherLength(dataLength))
        return fail("Encrypt(1): Buffer is too small", cryptcode::BufferTooSmall);
    if (!ivSet_)
        return fail("Encrypt(1): IV has not been set", cryptcode::InvalidParameter);

    // PKCS#7: one to sixteen bytes, each holding their count.
    const int total = MaxCipherLength(dataLength);
    // Each pad byte holds the pad count: twelve bytes of padding are twelve bytes of value 12.
    std::memset(buffer + dataLength, total - dataLength, static_cast<size_t>(total - dataLength));
    // The cipher text goes into a separate vector and is copied back, so OpenSSL never reads and
    // writes the same bytes.
    std::vector<unsigned char> out(static_cast<size_t>(total));
    if (!runCbc(provider_, key_, keySize_, iv_, true, buffer, total, out.data()))
        return failWithCode("Encrypt(1): CryptEncrypt failed - ", cryptcode::Fail);
    std::memcpy(buffer, out.data(), out.size());
    resultLength = total;
    return true;
}

// In place: dataLength must pass IsValidCipherLength and fit in bufferSize; on success
// resultLength is the length without the padding.
bool WinAES::Decrypt(unsigned char* buffer, int bufferSize, int dataLength, int& resultLength)
{
    resultLength = 0;
    if (!haveKey_)
        return fail("Decrypt(1): Key is not valid", cryptcode::BadKey);
    if (!buffer)
        return fail("Decrypt(1): Buffer is NULL", cryptcode::InvalidUserBuffer);
    if (!IsValidCipherLength(dataLength))
        return fail("Decrypt(1): Data size is not a multple of block size", cryptcode::BadData);
    if (dataLength > bufferSize)
        return fail("Decrypt(1): Buffer is too small", cryptcode::BufferTooSmall);
    if (!ivSet_)
        return fail("Decrypt(1): IV has not been set", cryptcode::InvalidParameter);

    // The output gets 16 bytes of slack beyond the input, and this copy is wiped once it is moved
    // back into buffer.
    std::vector<unsigned char> out(static_cast<size_t>(dataLength) + 16);
    if (!runCbc(provider_, key_, keySize_, iv_, false, buffer, dataLength, out.data()))
        return failWithCode("Decrypt(1): CryptDecrypt failed - ", cryptcode::Fail);
    std::memcpy(buffer, out.data(), static_cast<size_t>(dataLength));
    OPENSSL_cleanse(out.data(), out.size());

    // The padding must be one to sixteen bytes that each hold their count; otherwise the buffer keeps
    // everything it decrypted and the caller decides.
    const int pad = dataLength > 0 ? buffer[dataLength - 1] : 0;
    // A last byte of 3 needs the last three bytes all to be 3 and gives dataLength - 3; a last
    // byte of 0 or above 16 fails at once.
    bool padded = pad >= 1 && pad <= 16;
    for (int k = 1; padded && k <= pad; ++k)
        padded = buffer[dataLength - k] == pad;
    // A bad pad still sets resultLength to the full length, so a caller that gets false back can
    // inspect the raw decryption.
    if (!padded) {
        resultLength = dataLength;
        return failWithCode("Decrypt(1): CryptDecrypt failed - ", cryptcode::BadData);
    }
    resultLength = dataLength - pad;
    return true;
}

// cipherLength is in-out: on entry the room in cipher, on return the cipher text's length, or 0 on
// failure.
bool WinAES::Encrypt(const unsigned char* plain, int plainLength, unsigned char* cipher, int& cipherLength)
{
    const int room = cipherLength;
    cipherLength = 0;
    if ((!plain && plainLength != 0) || plainLength < 0)
        return fail("Encrypt(2): Plain text buffer is not valid", cryptcode::InvalidParameter);
    if (!cipher)
        return fail("Encrypt(2): Cipher text buffer is not valid", cryptcode::InvalidUserBuffer);
    // A null plain with length 0 is accepted and skips the overlap test.
    if (plain && overlap(plain, plainLength, cipher, room))
        return fail("Encrypt(2): Buffers overlap", cryptcode::BuffersOverlap);
    if (plainLength > room)
        return fail("Encrypt(2): Unable to prepare plaintext buffer", cryptcode::BufferTooSmall);
    if (plainLength > 0)
        std::memcpy(cipher, plain, static_cast<size_t>(plainLength));
    // ThrowOnFailure is cleared around the inner call so that a failure there only records a code.
    // The flags are restored before failWithCode, which then throws or returns false with the
    // outer message and that code.
    const int flags = flags_;
    flags_ &= ~ThrowOnFailure;
    const bool ok = Encrypt(cipher, room, plainLength, cipherLength);
    flags_ = flags;
    return ok || failWithCode("Encrypt(2): Encryption failed - ", getLastError());
}

// plainLength works the same way: room on entry, plain-text length on return. The cipher text is
// copied into plain and decrypted there, so plain needs room for all of it, padding included.
bool WinAES::Decrypt(const unsigned char* cipher, int cipherLength, unsigned char* plain, int& plainLength)
{
    const int room = plainLength;
    plainLength = 0;
    if (!cipher || !plain)
        return fail("Decrypt(2): Buffer is NULL", cryptcode::InvalidUserBuffer);
    if (overlap(cipher, cipherLength, plain, room))
        return fail("Decrypt(2): Buffers overlap", cryptcode::BuffersOverlap);
    if (cipherLength < 0 || cipherLength > room)
        return fail("Decrypt(2): Unable to prepare decryption buffer", cryptcode::BufferTooSmall);
    if (cipherLength > 0)
        std::memcpy(plain, cipher, static_cast<size_t>(cipherLength));
    // The same flag handling as the encrypting overload, for the same reason.
    const int flags = flags_;
    flags_ &= ~ThrowOnFailure;
    const bool ok = Decrypt(plain, room, cipherLength, plainLength);
    flags_ = flags;
    return ok || failWithCode("Decrypt(2): Decryption failed - ", getLastError());
}

const char* winErrorName(uint32_t code) noexcept
{
    struct Name {
        uint32_t code;
        const char* name;
    };
    static const Name kNames[] = {
        {5, "ERROR_ACCESS_DENIED"},
        {6, "ERROR_INVALID_HANDLE"},
        {55, "ERROR_DEV_NOT_EXIST"},
        {87, "ERROR_INVALID_PARAMETER"},
        {0x80090001, "NTE_BAD_UID"},
        {0x80090002, "NTE_BAD_HASH"},
        {0x80090003, "NTE_BAD_KEY"},
        {0x80090004, "NTE_BAD_LEN"},
        {0x80090005, "NTE_BAD_DATA"},
        {0x80090007, "NTE_BAD_VER"},
        {0x80090008, "NTE_BAD_ALGID"},
        {0x80090009, "NTE_BAD_FLAGS"},
        {0x8009000A, "NTE_BAD_TYPE"},
        {0x8009000B, "NTE_BAD_KEY_STATE"},
        {0x8009000C, "NTE_BAD_HASH_STATE"},
        {0x8009000D, "NTE_NO_KEY"},
        {0x8009000E, "NTE_NO_MEMORY"},
        {0x8009000F, "NTE_EXISTS"},
        {0x80090010, "NTE_PERM"},
        {0x80090011, "NTE_NOT_FOUND"},
        {0x80090012, "NTE_DOUBLE_ENCRYPT"},
        {0x80090013, "NTE_BAD_PROVIDER"},
        {0x80090014, "NTE_BAD_PROV_TYPE"},
        {0x80090016, "NTE_BAD_KEYSET"},
        {0x80090017, "NTE_PROV_TYPE_NOT_DEF"},
        {0x80090018, "NTE_PROV_TYPE_ENTRY_BAD"},
        {0x80090019, "NTE_KEYSET_NOT_DEF"},
        {0x8009001A, "NTE_KEYSET_ENTRY_BAD"},
        {0x8009001F, "NTE_BAD_KEYSET_PARAM"},
        {0x80090020, "NTE_FAIL"},
        {0x80090021, "NTE_SYS_ERR"},
        {0x80090022, "NTE_SILENT_CONTEXT"},
        {0x80090025, "NTE_FIXEDPARAMETER"},
        {0x80090026, "NTE_INVALID_HANDLE"},
        {0x80090027, "NTE_INVALID_PARAMETER"},
        {0x80090028, "NTE_BUFFER_TOO_SMALL"},
        {0x8009002B, "NTE_BUFFERS_OVERLAP"},
        {0x8009002C, "NTE_DECRYPTION_FAILURE"},
        {0x8009002D, "NTE_INTERNAL_ERROR"},
    };
    // Linear search; a code missing from the table gives "Unknown".
    for (const Name& n : kNames)
        if (n.code == code)
            return n.name;
    return "Unknown";
}
