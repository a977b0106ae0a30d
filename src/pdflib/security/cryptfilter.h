// One named crypt filter of an encryption dictionary's /CF.
#pragma once

#include <string>

struct CryptFilter {
    enum Method { None = 0, Rc4 = 1, Aes = 2 };
    enum AuthEvent { NoEvent = 0, DocOpen = 1, EFOpen = 2 };

    std::string name; // with its leading slash, e.g. "/StdCF"
    int method = None;
    int authEvent = DocOpen;
    int length = 0; // /Length as written; 0 when absent

    // The key length in bytes that /Length stands for: writers put bits (40 to 128) or bytes (5 to
    // 16) there, so 40 and above reads as bits and 16 and below as bytes. 0 when it says nothing
    // usable.
    int keyBytes() const noexcept
    {
        if (length >= 40)
            return length / 8;
        if (length > 0 && length <= 16)
            return length;
        return 0;
    }
};
