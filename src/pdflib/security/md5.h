// MD5 (RFC 1321), for the standard security handler's keys, file identifiers, attachment checksums
// and the remote-signing names. Written here rather than taken from OpenSSL: every save computes a
// file identifier, and OpenSSL's provider set-up would cost each process about 2 MB for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The incremental digest: update any number of times, then final once.
class Md5 {
public:
    Md5();

    void update(const void* data, size_t length);
    void final(unsigned char out[16]);

private:
    void transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint64_t length_ = 0; // bytes hashed so far
    unsigned char buffer_[64];
};

void md5Digest(const void* data, size_t length, unsigned char out[16]);
// The digest as 32 hex digits, lower case unless asked otherwise.
std::string md5Hex(std::string_view data, bool upperCase = false);
