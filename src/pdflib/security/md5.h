// MD5 (RFC 1321) from OpenSSL, for the standard security handler's keys and the remote-signing names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// The incremental digest: update any number of times, then final once.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, size_t length);
    void final(unsigned char out[16]);

private:
    evp_md_ctx_st* context_;
};

void md5Digest(const void* data, size_t length, unsigned char out[16]);
// The digest as 32 hex digits, lower case unless asked otherwise.
std::string md5Hex(std::string_view data, bool upperCase = false);
