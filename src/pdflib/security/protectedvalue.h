// Texts kept enciphered: the signing key's PIN in the registry value "ssp", and the signing reason a
// remote signing server sends. Both are hex text of RC4 cipher text under a built-in key. Nothing here
// raises an error: an odd last hex digit is dropped and a character that is no hex digit counts as 0.
#pragma once

#include <string>
#include <string_view>

// The wide text in `hexText`: the deciphered bytes read as UTF-16LE units. `key` is ASCII; null or
// empty means the built-in key.
std::u16string decodeProtectedValue(std::u16string_view hexText, const char* key = nullptr);

// The narrow twin: the deciphered bytes themselves.
std::string decodeHexRc4(std::string_view hexText, const char* key = nullptr);

// The PIN for the signing key: HKEY_CURRENT_USER "Software\Ravenquill" value "ssp", deciphered and in
// the ANSI code page; empty when there is none.
std::string readSigningPin();
