// Keys from PRIVATEKEYBLOBs and signatures over a SHA-1 hash, checked by openssl: it reads the
// blobs we write and verifies the signatures we make.
#include "base/ex.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/key.h"
#include "platform/process/testfolder.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies each char into a byte, so binary file text keeps all its values.
Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A private key made by openssl: its PEM file and the same key as an MSBLOB.
struct PeerKey {
    TempFile pem{".pem"};
    TempFile blob{".blob"};
    Bytes blobBytes;

    explicit PeerKey(int bits)
    {
        // openssl makes an RSA key of the given size into the PEM file, then writes the same key
        // as a private-key MSBLOB. Each path is single-quoted so the shell keeps it whole.
        const PeerResult made = runPeer("openssl genrsa -out '" + pem.path() + "' " + std::to_string(bits) +
                                        " && openssl rsa -in '" + pem.path() + "' -outform MSBLOB -out '" +
                                        blob.path() + "'");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        blobBytes = toBytes(readText(blob.path()));
    }
};

std::string modulusOf(const std::string& command)
{
    // openssl prints the key's modulus line. Equal lines from two files show they hold the same
    // key.
    const PeerResult r = runPeer(command + " -noout -modulus");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

TEST(Key, ExportThenImportRoundTripsAndOpensslReadsOurBlob)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    PeerKey peer(2048);
    Key key;
    // The openssl blob is imported and exported again. The export must pass openssl's own check
    // and have the modulus of the original PEM.
    key.provideKeys(peer.blobBytes.data(), peer.blobBytes.size());
    const Bytes exported = key.exportKeys();

    TempFile ours(".blob");
    ours.write(std::string(exported.begin(), exported.end()));
    const PeerResult check = runPeer("openssl rsa -inform MSBLOB -in '" + ours.path() + "' -check -noout");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;
    EXPECT_EQ(modulusOf("openssl rsa -inform MSBLOB -in '" + ours.path() + "'"),
              modulusOf("openssl rsa -in '" + peer.pem.path() + "'"));

    Key again;
    again.provideKeys(exported.data(), exported.size());
    // Importing our own export and exporting again must give identical bytes.
    EXPECT_EQ(again.exportKeys(), exported);
}

TEST(Key, KeySpecTravelsInTheBlobAlgorithm)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    PeerKey peer(1024);
    Key key;
    key.provideKeys(peer.blobBytes.data(), peer.blobBytes.size());
    // The key spec is stored in the blob's algorithm field, so a fresh Key importing the blob
    // reports the same spec.
    for (uint32_t kind : {kAtSignature, kAtKeyExchange}) {
        key.setKeySpec(kind);
        const Bytes blob = key.exportKeys();
        Key imported;
        imported.provideKeys(blob.data(), blob.size());
        EXPECT_EQ(imported.keySpec(), kind);
    }
    try {
        // The Key already holds a key, so a second import throws instead of replacing it.
        key.provideKeys(peer.blobBytes.data(), peer.blobBytes.size());
        FAIL() << "a second key was taken";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Crypt provider already acquired - provideKeys()");
    }
}

TEST(Key, WrongBlobsAreRefused)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    PeerKey peer(1024);
    TempFile publicBlob(".blob");
    ASSERT_EQ(runPeer("openssl rsa -in '" + peer.pem.path() + "' -pubout -outform MSBLOB -out '" +
                      publicBlob.path() + "'")
                  .exitCode,
              0);
    Bytes truncated = peer.blobBytes;
    truncated.resize(truncated.size() / 2);
    Bytes badAlgorithm = peer.blobBytes;
    // A blob starts with type, version, two reserved bytes and then the four-byte little-endian
    // algorithm at offset 4. Byte 5 is the algorithm's second byte.
    badAlgorithm[5] = 0x66; // an AES key's algorithm
    const struct {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"empty", {}},
        {"header only", Bytes(peer.blobBytes.begin(), peer.blobBytes.begin() + 8)},
        {"truncated key", truncated},
        {"public key blob", toBytes(readText(publicBlob.path()))},
        {"not an RSA algorithm", badAlgorithm},
        {"garbage", Bytes(300, 0x07)},
    };
    // Every bad blob must throw a message starting with "CryptImportKey" (rfind at 0 tests the
    // prefix) and leave the Key holding nothing.
    for (const auto& c : cases) {
        Key key;
        try {
            key.provideKeys(c.blob.data(), c.blob.size());
            ADD_FAILURE() << c.name << " was taken";
        } catch (const Ex& e) {
            EXPECT_EQ(e.message().rfind("CryptImportKey", 0), 0u) << c.name;
        }
        EXPECT_FALSE(key.held()) << c.name;
    }
    Key empty;
    // Exporting with no key imported throws.
    EXPECT_THROW(empty.exportKeys(), Ex);
}

TEST(Key, HexBlobsMustBeWholeHexPairs)
{
    const struct {
        const char* name;
        const char* hex;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"lower case pairs", "0702ff", true, {0x07, 0x02, 0xFF}},
        {"upper case pairs", "0A0B", true, {0x0A, 0x0B}},
        {"empty", "", true, {}},
        {"odd length", "07020", false, {}},
        {"non-hex character", "07zz", false, {}},
        {"blank inside", "07 2", false, {}},
    };
    for (const auto& c : cases) {
        // out starts as {0x55}. A refused input must leave it untouched, and an accepted one must
        // replace it rather than append.
        Bytes out = {0x55};
        EXPECT_EQ(Key::decodeHexBlob(c.hex, out), c.ok) << c.name;
        EXPECT_EQ(out, c.ok ? c.bytes : Bytes{0x55}) << c.name;
    }
}

TEST(Hasher, SignatureOverTheHashVerifiesWithOpenssl)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    const std::string message = "The quick brown fox jumps over the lazy dog";
    TempFile data(".txt");
    data.write(message);
    // Both sizes are run because their signatures need different length headers.
    for (int bits : {2048, 1024}) {
        PeerKey peer(bits);
        Key key;
        key.provideKeys(peer.blobBytes.data(), peer.blobBytes.size());
        Hasher hasher(&key);
        hasher.hashData(message.data(), 10);
        // The message is hashed in two pieces, 10 bytes and then the rest. The verify below shows
        // the result equals the digest of the whole.
        hasher.hashData(message.data() + 10, message.size() - 10);
        MemBuffer signature;
        hasher.signHash(kAtSignature, signature);

        // 04 82 01 00 and 256 bytes for 2048 bits; 04 81 80 and 128 bytes for 1024 bits.
        const int size = bits / 8, header = bits == 2048 ? 4 : 3;
        ASSERT_EQ(signature.size(), header + size) << bits;
        EXPECT_EQ(signature.data()[0], 0x04);
        EXPECT_EQ(signature.data()[1], bits == 2048 ? 0x82 : 0x81);
        TempFile raw(".sig");
        // Only the raw signature, without the header, goes to openssl dgst -verify. Its success
        // shows the bytes are in the order openssl expects.
        raw.write(std::string(signature.view().substr(header)));
        TempFile pub(".pem");
        ASSERT_EQ(runPeer("openssl rsa -in '" + peer.pem.path() + "' -pubout -out '" + pub.path() + "'").exitCode, 0);
        const PeerResult verified = runPeer("openssl dgst -sha1 -verify '" + pub.path() + "' -signature '" +
                                            raw.path() + "' '" + data.path() + "'");
        EXPECT_EQ(verified.exitCode, 0) << bits << ": " << verified.output;

        MemBuffer digest;
        hasher.getHashValue(digest);
        EXPECT_EQ(digest.size(), 20);
        // openssl computes the sentence's SHA-1 itself. Only the length of our digest is compared,
        // against 20.
        EXPECT_EQ(runPeer("printf %s '" + message + "' | openssl dgst -sha1 -r").output.substr(0, 40),
                  "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
        // Read once: the hash object is gone.
        EXPECT_THROW(hasher.hashData("x", 1), Ex);
        EXPECT_THROW(hasher.signHash(kAtSignature, signature), Ex);
        EXPECT_THROW(hasher.getHashValue(digest), Ex);
    }
}

TEST(Hasher, DigestIsSha1AndSigningNeedsAKey)
{
    // A Hasher without a key can hash and give the digest, but signHash throws.
    Hasher hasher;
    hasher.hashData("abc", 3);
    MemBuffer out;
    EXPECT_THROW(hasher.signHash(kAtSignature, out), Ex);
    hasher.getHashValue(out);
    // The SHA-1 digest of "abc".
    static const unsigned char kAbc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                           0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    ASSERT_EQ(out.size(), 20);
    EXPECT_EQ(Bytes(out.data(), out.data() + 20), Bytes(kAbc, kAbc + 20));
}

} // namespace
