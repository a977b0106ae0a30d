// The set-up the signing tests share: a fresh TestPki that alone is trusted, its signer imported, and
// a signature of that signer added to a document.
#pragma once

#include "base/text.h"
#include "certtool.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/sizecache.h"
#include "pdflib/sign/testpki.h"
#include "platform/certstore/certstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

// A fresh PKI in `folder` for a test that signs: the system trust bundle is switched off, so that
// only the PKI's own root is trusted, and no signature size is remembered from an earlier test.
// Check `ok` of the result.
inline std::unique_ptr<TestPki> freshSigningPki(const std::string& folder)
{
    certstore::setSystemTrustPath("");
    clearCertSizeCacheMemory();
    std::filesystem::create_directory(folder);
    return std::make_unique<TestPki>(folder);
}

// Imports a PFX file made with the password "secret" (the certificate to MY with a new key container,
// its chain to CA and Root): its thumbprint, or empty after a test failure that gives the reason.
inline std::string importedPfx(const std::string& path)
{
    certtool::PfxResult imported;
    std::string error;
    EXPECT_TRUE(certtool::importPfx(path, "secret", imported, error)) << error;
    return imported.thumbprint;
}

// Adds a pending signature of the imported signer `thumbprint` to `pdf`, which then owns the signer's
// certificate and key; false (with the document's message) when addSignature refused it.
inline bool addSignerSignature(Pdf& pdf, const std::string& thumbprint, std::unique_ptr<Signature> signature,
                               std::unique_ptr<SignatureRequest> request)
{
    auto certificate = std::make_unique<Certificate>();
    certificate->selectByThumbprint(toWide(thumbprint));
    auto key = std::make_unique<Key>();
    key->aquireCertificatePrivateKey(*certificate);
    if (!pdf.addSignature(std::move(request), std::move(signature), certificate.get(), key.get(), true))
        return false;
    certificate.release();
    key.release();
    return true;
}
