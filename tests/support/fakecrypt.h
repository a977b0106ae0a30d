// A stand-in security handler whose output is easy to predict: strings are upper-cased between their
// delimiters when encrypted and lower-cased when decrypted; streams are XOR-ed with 0x20 and, for /V 4 and up, prefixed with a 16-byte block the
// way AES prefixes its IV, so the stored size differs from the plain size.
#pragma once

#include "base/membuffer.h"
#include "pdflib/model/pdfcrypt.h"

#include <cctype>
#include <string>
#include <vector>

class FakeCrypt : public PdfCrypt {
public:
    explicit FakeCrypt(int v = 2, bool encryptMetadata = true)
        : v_(v)
        , encryptMetadata_(encryptMetadata)
    {
    }

    int version() const noexcept override { return v_; }
    int keyLength() const noexcept override { return v_ >= 2 ? 16 : 5; }
    int permissions() const noexcept override { return -4; }
    std::string documentId() const override { return std::string(16, '\x11'); }
    TokPtr writeEncryptDict() override
    {
        auto d = std::make_unique<Tok>(TokDict);
        d->addName("/Filter", "/FakeCrypt");
        d->addInteger("/V", v_);
        return d;
    }
    bool encryptMetadata() const noexcept override { return encryptMetadata_; }
    bool authenticateEmptyPassword() override { return true; }
    bool authenticateUserPassword(std::string_view) override { return true; }

    std::string decryptString(std::string_view token) override
    {
        seen.push_back(objectNumber());
        tokens.emplace_back(token);
        std::string s(token);
        for (size_t i = 1; i + 1 < s.size(); ++i)
            s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        return s;
    }
    void encryptString(std::string_view token, WriteBytes& sink) override
    {
        seen.push_back(objectNumber());
        std::string s(token);
        for (size_t i = 1; i + 1 < s.size(); ++i)
            s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        sink.write(s);
    }
    void decryptStream(const unsigned char* data, int length, const char* filter, WriteBytes& sink) override
    {
        filters.push_back(filter ? filter : "");
        int skip = v_ >= 4 ? 16 : 0;
        for (int i = skip; i < length; ++i) {
            const char c = static_cast<char>(data[i] ^ 0x20);
            sink.writeBytes(&c, 1);
        }
    }
    void encryptStream(const unsigned char* data, int length, const char* filter, WriteBytes& sink) override
    {
        filters.push_back(filter ? filter : "");
        if (v_ >= 4)
            sink.write("IVIVIVIVIVIVIVIV");
        for (int i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[i] ^ 0x20);
            sink.writeBytes(&c, 1);
        }
    }

    std::vector<int> seen;             // the current object of each string call
    std::vector<std::string> tokens;   // the string tokens given to decryptString
    std::vector<std::string> filters;

private:
    int v_;
    bool encryptMetadata_;
};
