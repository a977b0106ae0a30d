// The signer's private key: from an exported key blob (PRIVATEKEYBLOB, the format OpenSSL calls
// MSBLOB) or, once certificates are selected, from the certificate's key container. An imported key
// stays in this object's memory only: no shared container is written, so a second import never
// replaces the key a running signature uses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct evp_pkey_st;

constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;

class Key {
public:
    Key() = default;
    ~Key() { release(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // The key as a PRIVATEKEYBLOB whose algorithm says the key spec. Throws `Ex` (stem key).
    std::vector<unsigned char> exportKeys() const;
    // Takes the key of a PRIVATEKEYBLOB; the key spec comes from the blob's algorithm. Throws `Ex`
    // when a key is already held or the blob is not an RSA private key blob.
    void provideKeys(const unsigned char* blob, size_t length);
    // The bytes of a blob written as hex pairs; false (and nothing decoded) for an odd length or a
    // character that is no hex digit, which would otherwise become a silently wrong key.
    static bool decodeHexBlob(std::string_view hexText, std::vector<unsigned char>& blob);

    void release() noexcept;

    bool held() const noexcept { return key_ != nullptr; }
    uint32_t keySpec() const noexcept { return keySpec_; }
    void setKeySpec(uint32_t keySpec) noexcept { keySpec_ = keySpec; }
    // The OpenSSL key, owned by this object; null when none is held.
    evp_pkey_st* pkey() const noexcept { return key_; }
    // Takes ownership of a key made elsewhere (a key container, a new key pair).
    void adopt(evp_pkey_st* key, uint32_t keySpec);

private:
    evp_pkey_st* key_ = nullptr;
    uint32_t keySpec_ = kAtSignature;
};
