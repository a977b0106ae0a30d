// Strings and streams through the standard security handler: the per-object keys (ISO 32000-1
// 7.6.2, algorithm 1), RC4 and AES-128-CBC.
#include "base/diag.h"
#include "base/ex.h"
#include "base/membuffer.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/standardcrypt.h"
#include "pdflib/security/winaes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfcrypt";
// Where object keys are prepared: the file key, five bytes of object number and generation, "sAlT".
constexpr int kKeyPrepSize = 25;
constexpr int kRc4Chunk = 2000;

// Zeroes key bytes when it goes, whichever way the operation ends.
struct KeyBytes {
    unsigned char bytes[16] = {};
    int size = 0;
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool writeAll(WriteBytes& sink, const unsigned char* data, int length)
{
    return length <= 0 || sink.writeBytes(data, length);
}

} // namespace

void StandardPdfCrypt::prepareKey(bool aes, bool useObjectKey, unsigned char key[16], int& size)
{
    unsigned char buffer[kKeyPrepSize];
    if (!useObjectKey) {
        if (fileKeyLength_ > kKeyPrepSize)
            throw Ex(kSrc, 101, "Key prep buffer too small for minimal");
        size = std::min(fileKeyLength_, 16);
        std::memcpy(key, fileKey_, static_cast<size_t>(size));
        return;
    }
    const int extra = aes ? 9 : 5;
    if (fileKeyLength_ + extra > kKeyPrepSize)
        throw Ex(kSrc, aes ? 82 : 67, aes ? "Key prep buffer too small for aes" : "Key prep buffer too small for rc4");
    std::memcpy(buffer, fileKey_, static_cast<size_t>(fileKeyLength_));
    unsigned char* p = buffer + fileKeyLength_;
    const auto n = static_cast<uint32_t>(objectNumber());
    const auto g = static_cast<uint32_t>(generation());
    // Three low bytes of the object number and two of the generation, least significant first.
    *p++ = static_cast<unsigned char>(n);
    *p++ = static_cast<unsigned char>(n >> 8);
    *p++ = static_cast<unsigned char>(n >> 16);
    *p++ = static_cast<unsigned char>(g);
    *p++ = static_cast<unsigned char>(g >> 8);
    if (aes)
        std::memcpy(p, "sAlT", 4);
    md5Digest(buffer, static_cast<size_t>(fileKeyLength_ + extra), key);
    OPENSSL_cleanse(buffer, sizeof buffer);
    size = 16;
}

// RC4 uses n + 5 bytes of the key, at most 16, where n is the key length of the file (or of the
// crypt filter); never more bytes than the key has.
int StandardPdfCrypt::rc4KeyLength(const CryptFilter* filter, int available) const noexcept
{
    int n = fileKeyLength_;
    if (version_ >= 4 && filter && filter->keyBytes() > 0)
        n = filter->keyBytes();
    return std::min({n + 5, 16, available});
}

void StandardPdfCrypt::rc4Stream(const unsigned char* key, int keyLength, const unsigned char* data, int length,
                                 WriteBytes& sink)
{
    unsigned char state[256];
    rc4Schedule(key, keyLength, state);
    int i = 0, j = 0;
    unsigned char chunk[kRc4Chunk];
    for (int done = 0; done < length;) {
        const int n = std::min(kRc4Chunk, length - done);
        for (int k = 0; k < n; ++k)
            chunk[k] = data[done + k] ^ rc4Byte(state, i, j);
        if (!writeAll(sink, chunk, n))
            break;
        done += n;
    }
    OPENSSL_cleanse(state, sizeof state);
}

// AES-128-CBC: a fresh 16-byte IV, then the cipher text with one to sixteen bytes of padding.
void StandardPdfCrypt::aesEncrypt(const unsigned char* key, const unsigned char* data, int length, std::string& out)
{
    unsigned char iv[16];
    fillRandom(iv, sizeof iv);
    std::vector<unsigned char> buffer(static_cast<size_t>(WinAES::MaxCipherLength(length)));
    if (length > 0)
        std::memcpy(buffer.data(), data, static_cast<size_t>(length));
    int produced = 0;
    try {
        WinAES aes;
        aes.SetKey(key, 16);
        aes.SetIv(iv);
        aes.Encrypt(buffer.data(), static_cast<int>(buffer.size()), length, produced);
    } catch (const WinAESException& e) {
        throw Ex(kSrc, __LINE__, e.what());
    }
    out.assign(reinterpret_cast<const char*>(iv), 16);
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(produced));
}

void StandardPdfCrypt::aesDecryptStream(const unsigned char* key, const unsigned char* data, int length,
                                        WriteBytes& sink)
{
    if (length <= 16)
        throw Ex(kSrc, 152, "Not enough data for AES initialization vector");
    const int n = length - 16;
    std::vector<unsigned char> buffer(data + 16, data + length);
    int plain = 0;
    try {
        WinAES aes;
        aes.SetKey(key, 16);
        aes.SetIv(data);
        aes.Decrypt(buffer.data(), n, n, plain);
    } catch (const WinAESException& e) {
        // Damaged padding: keep what was decrypted (a stream with its last bytes wrong reads better
        // than none) and say so. Any other failure leaves the stream unread.
        if (e.code() != cryptcode::BadData || !WinAES::IsValidCipherLength(n))
            throw Ex(kSrc, __LINE__, e.what());
        outputDebugString(formatString("pdfcrypt: object %d: AES padding damaged, %d decrypted bytes kept",
                                       objectNumber(), n));
        plain = n;
    }
    writeAll(sink, buffer.data(), plain);
}

void StandardPdfCrypt::cryptStringBytes(std::string& bytes, bool decrypt)
{
    const CryptFilter* filter = nullptr;
    if (version_ == 1 || version_ == 2) {
        filter = nullptr;
    } else if (version_ >= 4) {
        filter = stringFilter_;
        if (!filter || filter->method == CryptFilter::None)
            return;
    } else {
        return;
    }
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    KeyBytes key;
    if (!filter || filter->method == CryptFilter::Rc4) {
        prepareKey(false, true, key.bytes, key.size);
        if (length > 0)
            rc4Crypt(key.bytes, rc4KeyLength(filter, key.size), data, data, length);
        return;
    }

    // AES: the object key with "sAlT", always 16 bytes.
    prepareKey(true, true, key.bytes, key.size);
    if (!decrypt) {
        std::string out;
        aesEncrypt(key.bytes, data, length, out);
        bytes.swap(out);
        return;
    }
    if (length < 16)
        throw Ex(kSrc, 310, "Not enough data for AES initialization vector");
    if (length == 16) {
        bytes.clear();
        return;
    }
    int plain = 0;
    try {
        WinAES aes;
        aes.SetKey(key.bytes, 16);
        aes.SetIv(data);
        std::memmove(data, data + 16, static_cast<size_t>(length - 16));
        aes.Decrypt(data, length - 16, length - 16, plain);
    } catch (const WinAESException& e) {
        // Bad data keeps every byte after the IV, so one damaged string never stops a document
        // from opening: decrypted when only the padding is wrong, as they stand when the length
        // is no whole number of blocks (nothing was decrypted). Anything else is an error.
        if (e.code() != cryptcode::BadData)
            throw Ex(kSrc, __LINE__, e.what());
        plain = length - 16;
        outputDebugString(formatString(WinAES::IsValidCipherLength(plain)
                                           ? "pdfcrypt: object %d: AES padding damaged in a string, %d decrypted bytes kept"
                                           : "pdfcrypt: object %d: AES string is no whole number of blocks, %d bytes kept undecrypted",
                                       objectNumber(), plain));
    }
    bytes.resize(static_cast<size_t>(plain));
}

std::string StandardPdfCrypt::decryptString(std::string_view token)
{
    if (token.size() <= 1)
        return std::string(token);
    std::string bytes = PdfString::decode(token);
    cryptStringBytes(bytes, true);
    return token.front() == '<' ? bytesToHexString(bytes) : PdfString::encodeLiteral(bytes);
}

void StandardPdfCrypt::encryptString(std::string_view token, WriteBytes& sink)
{
    if (token.size() <= 1) {
        sink.write("()");
        return;
    }
    std::string bytes = PdfString::decode(token);
    cryptStringBytes(bytes, false);
    sink.write(token.front() == '<' ? bytesToHexString(bytes) : PdfString::encodeLiteral(bytes));
}

void StandardPdfCrypt::cryptWithFilter(const unsigned char* data, int length, const CryptFilter* filter,
                                       bool useObjectKey, WriteBytes& sink, bool decrypt)
{
    if (!filter || filter->method == CryptFilter::None) {
        writeAll(sink, data, length);
        return;
    }
    KeyBytes key;
    if (filter->method == CryptFilter::Rc4) {
        prepareKey(false, useObjectKey, key.bytes, key.size);
        rc4Stream(key.bytes, rc4KeyLength(filter, key.size), data, length, sink);
        return;
    }
    prepareKey(true, useObjectKey, key.bytes, key.size);
    if (key.size < 16)
        throw Ex(kSrc, __LINE__, "AES needs a key of 16 bytes");
    if (decrypt) {
        aesDecryptStream(key.bytes, data, length, sink);
        return;
    }
    std::string out;
    aesEncrypt(key.bytes, data, length, out);
    writeAll(sink, reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
}

void StandardPdfCrypt::cryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink,
                                   bool decrypt)
{
    if (length <= 0)
        return;
    if (version_ == 1 || version_ == 2) {
        KeyBytes key;
        prepareKey(false, true, key.bytes, key.size);
        rc4Stream(key.bytes, rc4KeyLength(nullptr, key.size), data, length, sink);
        return;
    }
    if (version_ < 4)
        throw Ex(kSrc, __LINE__, "Encrypted with an unsupported algorithm");
    // A stream that names a crypt filter of its own is encrypted with that filter, still under its
    // object's key (ISO 32000-1 7.6.2): readers key every stream by its object.
    const CryptFilter* own = filterName && *filterName ? findCryptFilter(filterName) : nullptr;
    cryptWithFilter(data, length, own ? own : streamFilter_, true, sink, decrypt);
}

void StandardPdfCrypt::decryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink)
{
    cryptStream(data, length, filterName, sink, true);
}

void StandardPdfCrypt::encryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink)
{
    cryptStream(data, length, filterName, sink, false);
}

void StandardPdfCrypt::encryptWithFilter(const unsigned char* data, int length, const CryptFilter* filter,
                                         bool useObjectKey, WriteBytes& sink)
{
    if (length > 0)
        cryptWithFilter(data, length, filter, useObjectKey, sink, false);
}
