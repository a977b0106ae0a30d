// A new RSA key pair in a new key container and a self-signed X.509 v3 certificate for it, stored in
// the user's "MY" with a link to the key, so that it can be selected by thumbprint and sign.
#pragma once

#include <string>
#include <vector>

struct SelfSignedSubject {
    std::u16string commonName;
    std::u16string orgUnit;
    std::u16string orgName;
    std::u16string email;
    std::u16string localeName;
    std::u16string stateName;
    std::u16string countryCode;
};

class SelfSignedCertificate {
public:
    SelfSignedCertificate() = default;
    ~SelfSignedCertificate() = default;
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    // Throws `Ex` (stem selfsigned). A failure removes the key container made for it (and the stored
    // certificate when its key link could not be written), so nothing half-made remains.
    void create(const SelfSignedSubject& subject);
    std::u16string getThumbprint() const;

    const std::string& containerName() const noexcept { return container_; }
    const std::vector<unsigned char>& encoded() const noexcept { return encoded_; }

    // "CN=<name>, OU=..., O=..., L=..., S=..., C=..., E=..." of the fields present, as given.
    static std::u16string subjectText(const SelfSignedSubject& subject);

private:
    std::string container_;
    std::vector<unsigned char> encoded_;
    std::string thumbprint_;
};
