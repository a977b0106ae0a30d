// A SHA-1 hash that can also be signed with the signer's key. Readable once: getHashValue ends the
// hash object, after which neither more data nor a signature is possible.
#pragma once

#include "base/membuffer.h"

#include <cstddef>
#include <cstdint>

class Key;
struct evp_md_ctx_st;

class Hasher {
public:
    // `key` signs in signHash; it must outlive the hasher (null: a hasher that only hashes).
    explicit Hasher(const Key* key = nullptr);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void hashData(const void* data, size_t length);
    // The digest, into `out` (replacing what it held); ends the hash object.
    void getHashValue(MemBuffer& out);
    // RSA PKCS #1 v1.5 over the digest, as a DER OCTET STRING of the big-endian signature, into
    // `out`. No more data can be hashed afterwards. `keySpec` names which key of a container signs;
    // our key objects hold one key, so it selects nothing.
    void signHash(uint32_t keySpec, MemBuffer& out);

    int hashSize() const noexcept { return 20; }

private:
    void finish();

    const Key* key_;
    evp_md_ctx_st* context_ = nullptr;
    MemBuffer digest_;
    bool finished_ = false;
};
