// A certificate store of the current user opened by name ("MY", "Root", "CA", a remote-signing
// cache...), over the platform's store folders. Names are case-insensitive.
#pragma once

#include "platform/certstore/certstore.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Certificate;

class CertificateStore {
public:
    // Throws `Ex` "CertOpenSystemStore" with the system error when the store cannot be opened.
    explicit CertificateStore(std::u16string_view name);
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Adds a DER certificate, replacing an equal one.
    void addEncoded(const unsigned char* der, size_t length);
    void deleteAll();
    // A new Certificate for every certificate of the store, each with its chain built; one whose chain
    // cannot be built is left out and the reason goes to the debugger output.
    void enumerate(std::vector<std::unique_ptr<Certificate>>& out);

    const std::u16string& name() const noexcept { return name_; }
    certstore::Store& folder() noexcept { return *store_; }

private:
    std::u16string name_;
    std::unique_ptr<certstore::Store> store_;
};
