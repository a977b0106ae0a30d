// The signer's private key: from an exported key blob (PRIVATEKEYBLOB, the format OpenSSL calls
// MSBLOB) or, once certificates are selected, from the certificate's key container. An imported key
// stays in this object's memory only: no shared container is written, so a second import never
// replaces the key a running signature uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;
class Certificate;

constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;

class Key {
public:
    Key() = default;
    ~Key() { release(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // The key of the certificate's key container. The container is read when the key is first used,
    // so that a PIN set meanwhile (setPin) can unlock it. Throws `Ex` when a key is already held or
    // the certificate has no key container.
    void aquireCertificatePrivateKey(const Certificate& certificate);
    // An empty text takes the certificate's own key; otherwise the hex pairs of a PRIVATEKEYBLOB,
    // which must hold the certificate's key ("Key does not match certificate"). The key kind comes
    // from the certificate's key record, or from the blob when it has none.
    void importKeys(std::string_view hexText, const Certificate& certificate);
    // The PIN that unlocks the key container (the key-exchange PIN of a provider).
    void setPin(std::string pin) { pin_ = std::move(pin); }

    // The key as a PRIVATEKEYBLOB whose algorithm says the key kind (signature or exchange). Throws
    // `Ex` (stem key).
    std::vector<unsigned char> exportKeys() const;
    // Takes the key of a PRIVATEKEYBLOB; the key kind comes from the blob's algorithm. Throws `Ex`
    // when a key is already held or the blob is not an RSA private key blob.
    void provideKeys(const unsigned char* blob, size_t length);
    // The bytes of a blob written as hex pairs; false (and nothing decoded) for an odd length or a
    // character that is no hex digit, which would otherwise become a silently wrong key.
    static bool decodeHexBlob(std::string_view hexText, std::vector<unsigned char>& blob);

    void release() noexcept;

    bool held() const noexcept { return key_ != nullptr || !container_.empty(); }
    uint32_t keySpec() const noexcept { return keySpec_; }
    void setKeySpec(uint32_t keySpec) noexcept { keySpec_ = keySpec; }
    // The OpenSSL key, owned by this object, loaded from its container on first use. Throws `Ex`
    // when the container cannot be read (missing, or the PIN does not unlock it).
    evp_pkey_st* pkey() const;
    // Takes ownership of a key made elsewhere (a key container, a new key pair).
    void adopt(evp_pkey_st* key, uint32_t keySpec);

private:
    mutable evp_pkey_st* key_ = nullptr;
    std::string container_; // the container still to read, when the key is not loaded yet
    std::string pin_;
    uint32_t keySpec_ = kAtSignature;
};
