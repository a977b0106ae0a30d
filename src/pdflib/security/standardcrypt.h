// StandardPdfCrypt: the PDF standard security handler (ISO 32000-1 7.6.3, algorithms 1 to 5,
// revisions 2, 3 and 4). It reads an /Encrypt dictionary and checks user passwords, or sets up new
// password encryption for a save; it derives the file key and the per-object keys and encrypts and
// decrypts strings and streams with RC4 or AES-128-CBC. Every failure is an Ex (source "pdfcrypt").
//
// There is no owner-password check: owner rights are the facade's password callback's business.
#pragma once

#include "pdflib/model/pdfcrypt.h"
#include "pdflib/security/cryptfilter.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class StreamDict;

class StandardPdfCrypt final : public PdfCrypt {
public:
    // Resolves a value that may be an indirect reference (for entries of the /Encrypt dictionary);
    // null when the reference leads nowhere.
    using Resolver = std::function<const Tok*(const Tok*)>;

    // New encryption. `algorithm`'s first letter decides: "r" RC4, "a" AES. keyLength 5 with RC4
    // gives /V 1 /R 2, 16 with RC4 /V 2 /R 3, 16 with AES /V 4 /R 4; anything else throws Ex.
    // Without a document identifier a new one is made.
    StandardPdfCrypt(std::u16string_view userPassword, std::u16string_view ownerPassword, int permissions,
                     int keyLength, std::u16string_view algorithm, const unsigned char* documentId = nullptr,
                     int documentIdLength = 0);

    // The handler of an opened document: `encryptDict` is the /Encrypt object's value (null when the
    // object is missing), `firstId` the first string of the trailer's /ID.
    // A password as the bytes these handlers take: Windows-1252, at most 260 of them. Throws Ex for a
    // character that table cannot hold. Callers that try a password on an opened document
    // (authenticateUserPassword) convert it here, as the constructor does.
    static std::string passwordBytes(std::u16string_view password);

    static std::unique_ptr<StandardPdfCrypt> readEncryptDict(const Tok* encryptDict, std::string_view firstId,
                                                             const Resolver& resolve);

    ~StandardPdfCrypt() override;

    int version() const noexcept override { return version_; }
    int revision() const noexcept { return revision_; }
    bool encryptMetadata() const noexcept override { return encryptMetadata_; }
    int keyLength() const noexcept override { return keyLength_; }
    int permissions() const noexcept override { return permissions_; }
    std::string documentId() const override { return documentId_; }
    TokPtr writeEncryptDict() override;

    bool authenticateEmptyPassword() override;
    // A failed try leaves the handler as it was, so another password can be tried.
    bool authenticateUserPassword(std::string_view password) override;

    std::string decryptString(std::string_view token) override;
    void encryptString(std::string_view token, WriteBytes& sink) override;
    void decryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink) override;
    void encryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink) override;

    // Encrypts with one filter, under the object key or (useObjectKey false) the file key itself.
    void encryptWithFilter(const unsigned char* data, int length, const CryptFilter* filter, bool useObjectKey,
                           WriteBytes& sink);
    // The /EFF filter's name when /V is 4 or more and that filter encrypts; null otherwise.
    const char* getEmbeddedFileFilterName() const noexcept;
    // Exact, case-sensitive match of the whole name (with its slash).
    const CryptFilter* findCryptFilter(std::string_view name) const noexcept;

    const std::vector<std::unique_ptr<CryptFilter>>& cryptFilters() const noexcept { return cryptFilters_; }
    const CryptFilter* streamFilter() const noexcept { return streamFilter_; }
    const CryptFilter* stringFilter() const noexcept { return stringFilter_; }
    const CryptFilter* embeddedFileFilter() const noexcept { return embeddedFileFilter_; }
    std::string_view ownerEntry() const noexcept { return {reinterpret_cast<const char*>(ownerEntry_), 32}; }
    std::string_view userEntry() const noexcept { return {reinterpret_cast<const char*>(userEntry_), 32}; }
    // The file key the last accepted password gave.
    std::string_view fileKey() const noexcept
    {
        return {reinterpret_cast<const char*>(fileKey_), static_cast<size_t>(fileKeyLength_)};
    }

private:
    StandardPdfCrypt() = default;

    void readCryptFilter(const Tok& cf, int index, const Resolver& resolve);
    void calculate_O_key(std::string_view user, std::string_view owner);
    void computeFileKey(std::string_view password);
    void calculate_U_key(std::string_view user);

    // The key for the current object (algorithm 1), or the file key itself; `size` receives how many
    // of its bytes hold key.
    void prepareKey(bool aes, bool useObjectKey, unsigned char key[16], int& size);
    int rc4KeyLength(const CryptFilter* filter, int available) const noexcept;

    // One string's bytes, in place (AES changes the length).
    void cryptStringBytes(std::string& bytes, bool decrypt);
    // The stream rules: which filter, which key; `decrypt` picks the direction.
    void cryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink, bool decrypt);
    void cryptWithFilter(const unsigned char* data, int length, const CryptFilter* filter, bool useObjectKey,
                         WriteBytes& sink, bool decrypt);
    void rc4Stream(const unsigned char* key, int keyLength, const unsigned char* data, int length, WriteBytes& sink);
    void aesEncrypt(const unsigned char* key, const unsigned char* data, int length, std::string& out);
    void aesDecryptStream(const unsigned char* key, const unsigned char* data, int length, WriteBytes& sink);

    std::string documentId_;
    unsigned char ownerEntry_[32] = {};
    unsigned char userEntry_[32] = {};
    int permissions_ = 0;
    int keyLength_ = 5;
    int version_ = 0;
    int revision_ = 0;
    bool encryptMetadata_ = true;
    const CryptFilter* streamFilter_ = nullptr;
    const CryptFilter* stringFilter_ = nullptr;
    const CryptFilter* embeddedFileFilter_ = nullptr;
    std::vector<std::unique_ptr<CryptFilter>> cryptFilters_;
    unsigned char fileKey_[32] = {};
    int fileKeyLength_ = 0;
    unsigned char paddedPassword_[32] = {};
};

// Marks a stream as encrypted with a named crypt filter: /Length becomes the data's length, "/Crypt"
// goes in front of /Filter and its parameters (/Name) in front of /DecodeParms, which is padded with
// nulls so that every other filter keeps its own parameters. /F and /DP are left alone: in a stream
// dictionary /F names an external file.
void setStreamCryptFilter(StreamDict& stream, std::string_view filterName);
