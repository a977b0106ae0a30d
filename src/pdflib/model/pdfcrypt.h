// What the engine needs of a security handler. The document owns its handler when reading, the
// caller of an encrypted save when writing; the parser, the value writer and stream objects only hold
// a pointer to it. Whoever reads or writes an object sets the current object first.
#pragma once

#include "pdflib/model/tok.h"

#include <string>
#include <string_view>

class WriteBytes;

class PdfCrypt {
public:
    virtual ~PdfCrypt() = default;

    void setObject(int objectNumber, int generation = 0) noexcept
    {
        objectNumber_ = objectNumber;
        generation_ = generation;
    }
    int objectNumber() const noexcept { return objectNumber_; }
    int generation() const noexcept { return generation_; }

    // The encryption dictionary's /V.
    virtual int version() const noexcept = 0;
    // False when /EncryptMetadata is false: /Metadata streams then stay in clear.
    virtual bool encryptMetadata() const noexcept = 0;

    // The key length in bytes (5 for 40-bit keys, 16 for 128-bit ones) and the /P permission flags.
    virtual int keyLength() const noexcept = 0;
    virtual int permissions() const noexcept = 0;
    // The document identifier the keys were made with: the first string of the trailer's /ID.
    virtual std::string documentId() const = 0;
    // The encryption dictionary for the writer to store as the /Encrypt object.
    virtual TokPtr writeEncryptDict() = 0;

    virtual bool authenticateEmptyPassword() = 0;
    virtual bool authenticateUserPassword(std::string_view password) = 0;

    // String tokens keep their syntax: a literal "(...)" stays literal and a hex "<...>" stays hex.
    virtual std::string decryptString(std::string_view token) = 0;
    virtual void encryptString(std::string_view token, WriteBytes& sink) = 0;

    // `filterName` is the crypt filter the stream names itself (with its "/"), or null for the
    // document's stream filter. Failures throw Ex.
    virtual void decryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink) = 0;
    virtual void encryptStream(const unsigned char* data, int length, const char* filterName, WriteBytes& sink) = 0;

private:
    int objectNumber_ = 0;
    int generation_ = 0;
};
