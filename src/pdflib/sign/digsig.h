// DigSig: a pending signature. prepare adds to the in-memory document the signature dictionary with
// its two placeholders (a blank /ByteRange and an all-zero /Contents sized by the estimate), the
// signature field and widget, the form entries and, for a certified signature, the DocMDP entries.
// finish then works on the saved file's bytes in memory: it fills in the byte range, has the
// signature computed over the two ranges and writes its hex text into the placeholder. Both throw
// `Ex` (stem digsig).
#pragma once

#include "base/membuffer.h"

#include <memory>
#include <string>

class Certificate;
class Key;
class PdfMem;
class Signature;
struct SignatureRequest;

class DigSig {
public:
    // `ownsKeys`: the certificate and key go with this object.
    static std::unique_ptr<DigSig> prepare(PdfMem& document, std::unique_ptr<SignatureRequest> request,
                                           std::unique_ptr<Signature> signature, Certificate* certificate, Key* key,
                                           bool ownsKeys);
    ~DigSig();
    DigSig(const DigSig&) = delete;
    DigSig& operator=(const DigSig&) = delete;

    // Finds the placeholders after `sigObjectOffset`, patches /ByteRange and gives the Signature the
    // ranges; the offset of the /Contents "<" into `contentsPosition`.
    void locatePlaceholders(MemBuffer& buffer, int sigObjectOffset, int& contentsPosition);
    // Locate, sign, patch. The file length and every offset stay as they were.
    void finish(MemBuffer& buffer, int sigObjectOffset);
    // Takes what prepare added out of the document again: the field, its widget on the page, the
    // signature dictionary and the DocMDP entry. For a prepare that failed half-way.
    void withdraw() noexcept;
    // After a signing save that failed, whenever in it: the signature counts as not written, so that
    // the next save of the document signs again. The document's placeholders were never patched
    // (finish works on the saved bytes), so they serve as they are.
    void unfinish() noexcept;
    // After a successful signed save: the document's signature dictionary holds the text that was
    // written (the patched /ByteRange and /Contents), so that it reads as signed from now on.
    void keepWrittenValues();

    bool signatureWritten() const noexcept { return signatureWritten_; }
    int estimatedSize() const noexcept { return estimatedSize_; }
    int widgetObjectNumber() const noexcept { return widgetObjectNumber_; }
    Signature& signature() noexcept { return *signature_; }

private:
    DigSig() = default;
    void addDictionary();
    void addFormEntries();

    std::unique_ptr<Signature> signature_;
    Certificate* certificate_ = nullptr;
    Key* key_ = nullptr;
    std::unique_ptr<SignatureRequest> request_;
    bool ownsKeys_ = false;
    bool signatureWritten_ = false;
    int widgetObjectNumber_ = 0;
    PdfMem* document_ = nullptr;
    int estimatedSize_ = 0;
    std::string writtenByteRange_;
    std::string writtenContents_;
};

// The bytes to reserve for a signature of these settings: the cached size of its signer, or the size
// of a signature made now with a copy of the settings (recorded for next time).
int estimateSignatureSize(Signature& signature);
// The size of a time-stamp reply of these servers, from the cache, or 10000 after asking them once
// with a dummy digest (recording the reply's length); 10000 when they cannot be asked.
int getDummyTimestampSize(const std::string& urlList);
