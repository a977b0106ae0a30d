// WinAES: AES in CBC mode with PKCS#7 padding, shaped as the engine has always called it (a provider,
// a key imported from a plain-text key blob, an IV, in-place and two-buffer encryption), here over
// OpenSSL 3. Every object of the engine runs with flags 0x19: failures raise WinAESException, which
// carries a Windows-style error code (also left as the thread's last error).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

struct evp_cipher_ctx_st;

// Windows error codes the cipher reports.
namespace cryptcode {
constexpr uint32_t InvalidUserBuffer = 1784; // ERROR_INVALID_USER_BUFFER
constexpr uint32_t BadKey = 0x80090003;      // NTE_BAD_KEY
constexpr uint32_t BadData = 0x80090005;     // NTE_BAD_DATA: bad length or bad padding
constexpr uint32_t Fail = 0x80090020;        // NTE_FAIL
constexpr uint32_t InvalidParameter = 0x80090027;
constexpr uint32_t BufferTooSmall = 0x80090028;
constexpr uint32_t BuffersOverlap = 0x8009002B;
} // namespace cryptcode

class WinAESException : public std::exception {
public:
    WinAESException(std::string message, uint32_t code)
        : message_(std::move(message))
        , code_(code)
    {
    }
    const char* what() const noexcept override { return message_.c_str(); }
    uint32_t code() const noexcept { return code_; }

private:
    std::string message_;
    uint32_t code_;
};

class WinAES {
public:
    enum Flags { CreateContainer = 0x01, DeleteContainer = 0x08, ThrowOnFailure = 0x10 };

    explicit WinAES(int flags = CreateContainer | DeleteContainer | ThrowOnFailure);
    virtual ~WinAES();
    WinAES(const WinAES&) = delete;
    WinAES& operator=(const WinAES&) = delete;

    bool AcquireContext(const std::u16string& container);
    // 16, 24 or 32 key bytes; a new key needs a new IV.
    bool SetKey(const unsigned char* key, int size);
    bool SetIv(const unsigned char* iv16);

    // In place: `buffer` holds dataLength plain bytes in bufferSize; the cipher text (padded to whole
    // blocks) replaces them.
    bool Encrypt(unsigned char* buffer, int bufferSize, int dataLength, int& resultLength);
    // Separate buffers: cipherLength gives the room in `cipher` and receives the cipher text's length.
    bool Encrypt(const unsigned char* plain, int plainLength, unsigned char* cipher, int& cipherLength);
    // In place: the plain text replaces the cipher text, padding removed. On a padding error
    // (BadData) the buffer keeps every decrypted byte and resultLength counts them all.
    bool Decrypt(unsigned char* buffer, int bufferSize, int dataLength, int& resultLength);
    bool Decrypt(const unsigned char* cipher, int cipherLength, unsigned char* plain, int& plainLength);

    // The largest cipher text for n plain bytes, and whether n can be a cipher text's length.
    static int MaxCipherLength(int n) noexcept { return n / 16 * 16 + 16; }
    static bool IsValidCipherLength(int n) noexcept { return n >= 0 && n % 16 == 0; }

    int providerIndex() const noexcept { return providerIndex_; }

private:
    bool fail(std::string message, uint32_t code);
    bool failWithCode(const char* prefix, uint32_t code);

    evp_cipher_ctx_st* provider_ = nullptr;
    bool haveKey_ = false;
    unsigned char key_[32] = {};
    int keySize_ = 0;
    unsigned char iv_[16] = {};
    std::u16string container_ = u"Temporary - OK to Delete";
    bool ivSet_ = false;
    int flags_;
    int providerIndex_ = -1;
};

// The symbolic name of a Windows error code ("NTE_BAD_DATA"), "Unknown" for others.
const char* winErrorName(uint32_t code) noexcept;
