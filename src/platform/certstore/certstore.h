// Certificate stores and key containers: the stand-in for the Windows system stores ("MY", "Root",
// "CA" and any other name) and the CryptoAPI key containers. A store is a folder under the root
// (certstore/user/<NAME> or certstore/machine/<NAME>, the name upper-cased because store names are
// case-insensitive); each certificate is "<THUMBPRINT>.cer" (DER) with an optional key-provider
// record "<THUMBPRINT>.keyprov" that links it to its key container; "order" keeps the insertion
// order. "Root" also shows the system trust bundle, read-only. Key containers are PKCS#8 files under
// certstore/keys (0600 in 0700 folders), written atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace certstore {

enum class Location { User, Machine };

using Bytes = std::vector<unsigned char>;

// The key-provider record of a certificate (what Windows keeps as CERT_KEY_PROV_INFO).
struct KeyProvInfo {
    std::string container;
    uint32_t keySpec = 2; // AT_SIGNATURE
};

// Upper-case hex of the SHA-1 digest of `der`.
std::string thumbprintOf(const unsigned char* der, size_t size);

// Where the read-only system certificates of "Root" come from: every PEM file of the folder (or the
// one bundle file). Default "/etc/ssl/certs"; an empty text shows none (tests use that).
void setSystemTrustPath(std::string path);
std::string systemTrustPath();

class Store {
public:
    // Opens (creating its folder) the store `name` of `location`. Null with the thread's last error
    // set when the name cannot be a store name (empty, "." or "..", or holding "/", "\" or NUL) or
    // the folder cannot be made.
    static std::unique_ptr<Store> open(Location location, std::u16string_view name);

    const std::string& folder() const noexcept { return folder_; }
    const std::string& name() const noexcept { return name_; }

    // Adds a DER certificate (must parse as X.509), replacing an equal one in its place. Its
    // thumbprint into `thumbprint` when given. False with the last error set on failure.
    bool add(const unsigned char* der, size_t size, std::string* thumbprint = nullptr);
    // Removes a certificate and its key-provider record (not its key container).
    bool remove(std::string_view thumbprint);
    bool removeAll();

    // Thumbprints in insertion order; for "Root" the system trust bundle follows.
    std::vector<std::string> thumbprints() const;
    // The DER bytes of a certificate of this store (or of the system bundle for "Root").
    bool read(std::string_view thumbprint, Bytes& der) const;
    // Whether the certificate comes from the read-only system bundle.
    bool isSystem(std::string_view thumbprint) const;

    bool setKeyProvInfo(std::string_view thumbprint, const KeyProvInfo& info);
    bool getKeyProvInfo(std::string_view thumbprint, KeyProvInfo& info) const;

private:
    Store(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
    std::vector<std::string> ownThumbprints() const;
    bool writeOrder(const std::vector<std::string>& order);

    std::string folder_;
    std::string name_;
};

// Key containers. Names are those of the key-provider records; a name that could leave the folder is
// refused. `pin` (may be empty) encrypts the file (AES-256, PBKDF2) when not empty.
bool writeKeyContainer(const std::string& name, evp_pkey_st* key, const std::string& pin = {});
// A new reference to the container's key, or null (last error set): missing, or a wrong PIN.
evp_pkey_st* readKeyContainer(const std::string& name, const std::string& pin = {});
bool keyContainerExists(const std::string& name);
bool deleteKeyContainer(const std::string& name);
// A fresh container name that no container holds yet: "<prefix>-<random hex>".
std::string newKeyContainerName(std::string_view prefix = "rq");

} // namespace certstore
