// The store folders and key containers on their own: names, order, refused input, file modes.
#include "base/winerror.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "support/peer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Returns the lowest nine permission bits of a path, or 0 when stat fails, so a missing file fails
// any mode check.
unsigned modeOf(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(CertStore, NamesThatCouldLeaveTheStoreFolderAreRefused)
{
    TestFolder root;
    // The names are empty, dot names, or contain either kind of slash. Each open must return null
    // and set the last error to the invalid-name code.
    for (const char16_t* name : {u"", u".", u"..", u"a/b", u"..\\x"}) {
        EXPECT_EQ(certstore::Store::open(certstore::Location::User, name), nullptr);
        EXPECT_EQ(getLastError(), winerr::InvalidName);
    }
    auto store = certstore::Store::open(certstore::Location::Machine, u"Remote Cache");
    ASSERT_NE(store, nullptr);
    // The store name is upper-cased into the folder name under certstore/machine, and the folder
    // is made owner-only.
    EXPECT_EQ(store->folder(), root / "certstore/machine/REMOTE CACHE");
    EXPECT_EQ(modeOf(store->folder()), 0700u);
    const unsigned char notACertificate[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // A refused add leaves the store with no thumbprints.
    EXPECT_FALSE(store->add(notACertificate, sizeof notACertificate));
    EXPECT_TRUE(store->thumbprints().empty());
    EXPECT_FALSE(store->setKeyProvInfo("00112233445566778899AABBCCDDEEFF00112233", {"k", 2}))
        << "a record without its certificate";
}

TEST(CertStore, KeyContainersArePrivateAndThePinUnlocksThem)
{
    TestFolder root;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    // Container names start with rq-; rfind at position 0 checks only the start of the name.
    const std::string name = certstore::newKeyContainerName();
    EXPECT_EQ(name.rfind("rq-", 0), 0u);
    ASSERT_TRUE(certstore::writeKeyContainer(name, key, "1234"));
    const std::string file = root / ("certstore/keys/" + name + ".key");
    // The key file is owner read and write only, its folder is owner-only, and the PEM text marks
    // the key as encrypted under the PIN.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root / "certstore/keys"), 0700u);
    EXPECT_NE(readText(file).find("ENCRYPTED PRIVATE KEY"), std::string::npos);

    EXPECT_EQ(certstore::readKeyContainer(name), nullptr) << "no PIN";
    EXPECT_EQ(certstore::readKeyContainer(name, "9999"), nullptr) << "wrong PIN";
    EVP_PKEY* back = certstore::readKeyContainer(name, "1234");
    ASSERT_NE(back, nullptr);
    // EVP_PKEY_eq gives 1 only for matching keys, so the PIN round trip returned the same key.
    EXPECT_EQ(EVP_PKEY_eq(back, key), 1);
    EVP_PKEY_free(back);

    // A container name holding a path step is refused for writing and for reading alike.
    EXPECT_FALSE(certstore::writeKeyContainer("../escape", key));
    EXPECT_EQ(certstore::readKeyContainer("../escape"), nullptr);
    EXPECT_TRUE(certstore::deleteKeyContainer(name));
    EXPECT_FALSE(certstore::keyContainerExists(name));
    // Deleting the same container a second time reports failure.
    EXPECT_FALSE(certstore::deleteKeyContainer(name));
    EVP_PKEY_free(key);
}

TEST(CertStore, SystemBundleJoinsRootReadOnly)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    TestFolder root;
    const std::string pem = root / "bundle.pem";
    ASSERT_EQ(runPeer("openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj /CN=system -days 2 -out '" +
                      pem + "'")
                  .exitCode,
              0);
    // Points the system bundle at the PEM file that openssl just wrote.
    certstore::setSystemTrustPath(pem);
    auto rootStore = certstore::Store::open(certstore::Location::User, u"root");
    auto caStore = certstore::Store::open(certstore::Location::User, u"CA");
    // The store is opened as lower-case root yet still shows the bundle.
    ASSERT_EQ(rootStore->thumbprints().size(), 1u);
    EXPECT_TRUE(caStore->thumbprints().empty()) << "only Root shows the bundle";
    const std::string system = rootStore->thumbprints()[0];
    EXPECT_TRUE(rootStore->isSystem(system));
    certstore::Bytes der;
    EXPECT_TRUE(rootStore->read(system, der));
    EXPECT_FALSE(rootStore->remove(system)) << "the bundle is read-only";
    EXPECT_EQ(rootStore->thumbprints().size(), 1u);
    // Set back to the folder path so later tests do not see this bundle.
    certstore::setSystemTrustPath("/etc/ssl/certs");
}

} // namespace
