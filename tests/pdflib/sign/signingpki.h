// The set-up the signing tests share: a fresh TestPki that alone is trusted, and its signer imported.
#pragma once

#include "certtool.h"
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
