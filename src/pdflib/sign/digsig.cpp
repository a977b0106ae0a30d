/*
 * Signs a PdfMem document in two phases around its serialization. prepare adds a signature
 * dictionary whose /ByteRange and /Contents hold fixed-width blank and zero placeholders, plus a
 * widget listed in the form's /Fields and, when certified, /Perms and a DocMDP reference; a
 * failure there is undone by withdraw. After the document is written to a buffer, finish finds the
 * placeholders from the signature object's offset, fills the byte range, computes the signature
 * over those two ranges and patches its hex over the zeros. keepWrittenValues copies the patched
 * text back into the dictionary, and unfinish forgets it.
 */
#include "pdflib/sign/digsig.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/sigannot.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/sizecache.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kStem = "digsig";
// "[" + 33 blanks + "]": room for "0 a b c" with three numbers of up to 9 digits.
constexpr int kByteRangeBlanks = 33;

// Where `needle` first occurs in buffer[from, size); -1 when it does not. The buffer is binary: a
// NUL in a stream before the dictionary must not end the search.
int find(const MemBuffer& buffer, int from, std::string_view needle)
{
    const std::string_view all = buffer.view();
    // A start past the end finds nothing, rather than searching from an invalid position.
    if (from < 0 || static_cast<size_t>(from) > all.size())
        return -1;
    const size_t at = all.find(needle, static_cast<size_t>(from));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// `inner` between two delimiters. Built by appending: gcc 12 warns falsely about "<" + string&&.
std::string enclosed(char open, std::string_view inner, char close)
{
    std::string text;
    text.reserve(inner.size() + 2);
    text += open;
    text += inner;
    text += close;
    return text;
}

} // namespace

DigSig::~DigSig()
{
    // The Signature holds raw key and certificate pointers (set in addDictionary), so it is
    // destroyed before they are deleted.
    signature_.reset();
    if (ownsKeys_) {
        delete key_;
        delete certificate_;
    }
}

std::unique_ptr<DigSig> DigSig::prepare(PdfMem& document, std::unique_ptr<SignatureRequest> request,
                                        std::unique_ptr<Signature> signature, Certificate* certificate, Key* key,
                                        bool ownsKeys)
{
    std::unique_ptr<DigSig> digSig(new DigSig);
    digSig->document_ = &document;
    digSig->request_ = std::move(request);
    digSig->signature_ = std::move(signature);
    digSig->certificate_ = certificate;
    digSig->key_ = key;
    digSig->ownsKeys_ = ownsKeys;
    // A missing request becomes an empty one, so later reads of location and reason need no null
    // checks.
    if (!digSig->request_)
        digSig->request_ = std::make_unique<SignatureRequest>();
    try {
        digSig->addDictionary();
        digSig->addFormEntries();
    } catch (...) {
        // Nothing half-made stays in the document.
        digSig->withdraw();
        digSig->ownsKeys_ = false; // the caller keeps what it gave when prepare fails
        throw;
    }
    return digSig;
}

void DigSig::addDictionary()
{
    PdfMem& doc = *document_;
    Signature& sig = *signature_;
    // The version only rises; a newer document keeps its own.
    doc.version = std::max(doc.version, 1.4);
    if (sig.subFilter.empty())
        sig.subFilter = kSubFilterCms;
    if (sig.certified && (sig.docMdpPermission < 1 || sig.docMdpPermission > 3))
        throw Ex(kStem, __LINE__, "Illegal certified access permission");

    PdfObject* object = doc.newObject();
    const int n = object->objectNumber;
    // The dictionary is found again through doc.signature by addFormEntries, withdraw and
    // keepWrittenValues.
    doc.signature = n;
    Tok* dict = object->value.get();
    dict->addName("/Type", "/Sig");
    dict->addName("/Filter", "/Adobe.PPKMS");
    dict->addName("/SubFilter", sig.subFilter);
    dict->add("/Location", Tok::newTextString(request_->location));
    dict->add("/Name", Tok::newTextString(certificate_ ? certificate_->getName() : u"serverCert"));
    dict->add("/Reason", Tok::newTextString(request_->reason));
    dict->add("/M", Tok::newTextString(toWide(PdfDate(sig.signingTime).text())));
    // For raw RSA the certificates travel in /Cert as hex DER strings: the built chain, or just
    // the leaf when no chain was built.
    if (sig.subFilter == kSubFilterRawRsa) {
        if (!certificate_ || !certificate_->context())
            throw Ex(kStem, __LINE__, "no cert");
        auto certs = std::make_unique<Tok>(TokArray, n);
        std::vector<x509_st*> chain = certificate_->chain();
        if (chain.empty())
            chain.push_back(certificate_->context());
        for (x509_st* c : chain) {
            unsigned char* bytes = nullptr;
            // With a null output pointer i2d_X509 allocates the encoding itself, which
            // OPENSSL_free releases once it is hexed.
            const int size = i2d_X509(c, &bytes);
            if (size <= 0)
                throw Ex(kStem, __LINE__, "no cert");
            auto hex = std::make_unique<Tok>(TokString, n);
            hex->setText(enclosed('<', toHex(bytes, static_cast<size_t>(size), false), '>'));
            OPENSSL_free(bytes);
            certs->push(std::move(hex));
        }
        dict->add("/Cert", std::move(certs));
    }
    // Raw text, written as it stands: never through a security handler, whose cipher text would
    // change the placeholder's length or be overwritten by the patch.
    dict->add("/ByteRange", Tok::newKeyword(enclosed('[', std::string(kByteRangeBlanks, ' '), ']')));
    sig.key = key_;
    sig.certificate = certificate_;

    // The size is fixed for a remote signature. A local one is measured (or cached) with 500 bytes
    // of margin, plus room for a time-stamp when a CMS signature is stamped from the request's
    // URLs and the certificate names no time-stamp URL of its own.
    if (sig.remote) {
        estimatedSize_ = 27000;
    } else {
        estimatedSize_ = estimateSignatureSize(sig) + 500;
        if (sig.subFilter == kSubFilterCms && sig.useTimestamp && !sig.timestampUrls.empty() && certificate_ &&
            certificate_->getTimestampUrl().empty())
            estimatedSize_ += getDummyTimestampSize(sig.timestampUrls) + 200;
    }
    // Each signature byte takes two hex digits, so an estimate of 8000 gives 16000 zeros, 16002
    // characters with the delimiters.
    dict->add("/Contents",
              Tok::newKeyword(enclosed('<', std::string(2 * static_cast<size_t>(estimatedSize_), '0'), '>')));

    if (sig.certified) {
        doc.version = std::max(doc.version, 1.5);
        auto params = std::make_unique<Tok>(TokDict, n);
        params->addName("/Type", "/TransformParams");
        params->addName("/V", "/1.2");
        params->addInteger("/P", sig.docMdpPermission);
        auto reference = std::make_unique<Tok>(TokDict, n);
        reference->addName("/Type", "/SigRef");
        reference->addName("/TransformMethod", "/DocMDP");
        reference->addName("/DigestMethod", "/MD5");
        reference->add("/DigestValue", Tok::newKeyword(enclosed('<', std::string(32, 'a'), '>')));
        reference->add("/DigestLocation", Tok::newKeyword("[1 34]"));
        reference->add("/TransformParams", std::move(params));
        auto array = std::make_unique<Tok>(TokArray, n);
        array->push(std::move(reference));
        dict->add("/Reference", std::move(array));
        // A certified signature's dictionary also points back at the catalog through /Data.
        doc.objects.setRef(object, dict, "/Data", doc.catalog);
    }
    dict->setObjectNumber(n);
    object->modified = true;
}

void DigSig::addFormEntries()
{
    PdfMem& doc = *document_;
    // The widget's number is kept for /Fields and for withdraw.
    widgetObjectNumber_ = SigAnnot::build(doc, doc.signature, *request_, certificate_);

    PdfObject* catalog = doc.objects.get(doc.catalog);
    if (!catalog || !catalog->value || catalog->value->kind != TokDict)
        throw Ex(kStem, __LINE__, "no catalog");
    Tok* root = catalog->value.get();
    const Tok* form = root->get("/AcroForm");
    // A reference counts only when it resolves to an object; a form written inline, a missing one
    // and a dangling reference all lead to a new object.
    int formNumber = form && form->kind == TokRef && doc.objects.getValue(form->intValue) ? form->intValue : 0;
    if (formNumber == 0) {
        // A form written inside the catalog moves into an object of its own with all its fields;
        // a missing one starts empty.
        PdfObject* formObject = doc.newObject();
        formNumber = formObject->objectNumber;
        if (form && form->kind == TokDict) {
            // Entry by entry, so that the new object knows the references it holds.
            for (int i = 0; i < form->count(); ++i)
                if (const Tok* key = form->key(i); key && form->item(i))
                    doc.objects.setValue(formObject, formObject->value.get(), key->textView(), form->item(i)->clone());
        } else {
            formObject->value->add("/NeedAppearances", Tok::newBoolean(false));
        }
        doc.objects.setRef(catalog, root, "/AcroForm", formNumber);
    }
    PdfObject* formObject = doc.objects.get(formNumber);
    if (!formObject->value || formObject->value->kind != TokDict)
        throw Ex(kStem, __LINE__, "invalid /AcroForm");
    doc.objects.appendRefToArray(formNumber, "/Fields", widgetObjectNumber_);
    const Tok* flags = formObject->value->get("/SigFlags");
    // The entry is rewritten only when it isn't already the number 3, so a matching one is left as
    // it is.
    if (!flags || flags->kind != TokNumber || flags->intValue != 3)
        doc.objects.setValue(formObject, formObject->value.get(), "/SigFlags", Tok::newInteger(3));
    formObject->modified = true;

    // /Perms is replaced outright, pointing its /DocMDP at this signature.
    if (signature_->certified) {
        auto perms = std::make_unique<Tok>(TokDict, doc.catalog);
        perms->addRef("/DocMDP", doc.signature);
        doc.objects.setValue(catalog, root, "/Perms", std::move(perms));
    }
    catalog->modified = true;
}

void DigSig::withdraw() noexcept
{
    if (!document_)
        return;
    PdfMem& doc = *document_;
    try {
        if (PdfObject* catalog = doc.objects.get(doc.catalog); catalog && catalog->value && doc.signature > 0) {
            const Tok* perms = catalog->value->get("/Perms");
            const Tok* docMdp = perms && perms->kind == TokDict ? perms->get("/DocMDP") : nullptr;
            // /Perms is removed only when it names this signature, so another signature's
            // permissions stay.
            if (docMdp && docMdp->kind == TokRef && docMdp->intValue == doc.signature)
                doc.objects.removeKey(catalog, catalog->value.get(), "/Perms");
        }
        // The widget is found through its value: a full save may have renumbered both.
        int widget = widgetObjectNumber_;
        if (doc.signature > 0 && doc.objects.getRefNumber(widget, "/V") != doc.signature) {
            widget = 0;
            // The scan stops at the first object whose /V refers to the signature.
            for (int i = 1; i < doc.objects.count() && widget == 0; ++i)
                if (doc.objects.getValue(i) && doc.objects.getRefNumber(i, "/V") == doc.signature)
                    widget = i;
        }
        if (PdfObject* w = widget > 0 ? doc.objects.get(widget) : nullptr) {
            doc.objects.unlinkObject(w);
        }
        if (PdfObject* s = doc.signature > 0 ? doc.objects.get(doc.signature) : nullptr) {
            doc.objects.unlinkObject(s);
        }
    } catch (const std::exception& e) {
        outputDebugString(std::string("withdrawing a signature failed: ") + e.what());
    }
    // Cleared even when unlinking failed, so the document no longer names the withdrawn signature.
    doc.signature = 0;
    widgetObjectNumber_ = 0;
}

void DigSig::locatePlaceholders(MemBuffer& buffer, int sigObjectOffset, int& contentsPosition)
{
    if (sigObjectOffset <= 0 || sigObjectOffset >= buffer.size())
        throw Ex(kStem, __LINE__, "invalid offset");
    const int contents = find(buffer, sigObjectOffset, "/Contents");
    if (contents < 0)
        throw Ex(kStem, __LINE__, "/Contents not found");
    // Ten bytes past the key are its nine characters and one separator. The first byte range
    // therefore ends just before the hex string, and the second starts after its first ">".
    contentsPosition = contents + 10;
    const int close = find(buffer, contentsPosition, ">");
    if (close < 0)
        throw Ex(kStem, __LINE__, "no > found");
    const int len1 = contentsPosition;
    const int byteRange = find(buffer, contentsPosition, "/ByteRange");
    if (byteRange < 0)
        throw Ex(kStem, __LINE__, "/ByteRange not found");
    const int start2 = close + 1;
    const int len2 = buffer.size() - start2;
    char* text = reinterpret_cast<char*>(buffer.data());
    // The placeholder must be there as written, or the patch would land on other bytes.
    const int slot = byteRange + 12;
    if (slot + kByteRangeBlanks + 1 > buffer.size() || text[slot - 1] != '[' ||
        text[slot + kByteRangeBlanks - 1] != ' ' || text[slot + kByteRangeBlanks] != ']')
        throw Ex(kStem, __LINE__, "/ByteRange not found");
    char numbers[64];
    // With len1 1000, start2 21002 and len2 500 this gives "0 1000 21002 500", sixteen characters.
    // The blanks after it stay, so the dictionary keeps its length and no offset moves.
    const int written = std::snprintf(numbers, sizeof numbers, "0 %d %d %d", len1, start2, len2);
    if (written <= 0 || written > kByteRangeBlanks)
        throw Ex(kStem, __LINE__, "invalid offset");
    std::memcpy(text + slot, numbers, static_cast<size_t>(written));
    // The whole bracketed text, 35 characters, is kept for keepWrittenValues.
    writtenByteRange_.assign(text + slot - 1, kByteRangeBlanks + 2);

    Signature& sig = *signature_;
    // The signature reads both ranges straight from this buffer, so the buffer must not change or
    // move until computeSignature returns.
    sig.buffer = buffer.data();
    sig.start1 = 0;
    sig.len1 = len1;
    sig.start2 = start2;
    sig.len2 = len2;
    sig.key = key_;
    sig.certificate = certificate_;
}

void DigSig::finish(MemBuffer& buffer, int sigObjectOffset)
{
    int contentsPosition = 0;
    locatePlaceholders(buffer, sigObjectOffset, contentsPosition);
    MemBuffer value;
    signature_->computeSignature(value);
    if (value.size() == 0)
        throw Ex(kStem, __LINE__, "Error : Zero length signature calculated");
    const std::string hex = enclosed('<', toHex(value.data(), static_cast<size_t>(value.size()), false), '>');
    // The hex with its delimiters must be shorter than twice the estimate and fit inside the
    // buffer. Otherwise deleteCertSizeRegistryValues runs before the throw.
    if (hex.size() >= 2 * static_cast<size_t>(estimatedSize_) ||
        contentsPosition + static_cast<int>(hex.size()) > buffer.size()) {
        deleteCertSizeRegistryValues();
        throw Ex(kStem, __LINE__,
                 "Ooops! - signature too large for estimated size. Please exit Ravenquill and run it again.");
    }
    // "<" and the digits over the placeholder; its remaining zeros and its ">" stay.
    std::memcpy(buffer.data() + contentsPosition, hex.data(), hex.size() - 1);
    // The patched placeholder, "<" through ">", is 2*estimatedSize_ + 2 characters, the same as
    // the zeros it replaced.
    writtenContents_.assign(reinterpret_cast<const char*>(buffer.data()) + contentsPosition,
                            2 * static_cast<size_t>(estimatedSize_) + 2);
    signatureWritten_ = true;
}

void DigSig::unfinish() noexcept
{
    signatureWritten_ = false;
    writtenByteRange_.clear();
    writtenContents_.clear();
}

void DigSig::keepWrittenValues()
{
    PdfMem& doc = *document_;
    Tok* dict = doc.objects.getValue(doc.signature);
    // Nothing is copied until finish has run, or after unfinish has cleared the text.
    if (!dict || dict->kind != TokDict || writtenContents_.empty())
        return;
    if (Tok* range = dict->get("/ByteRange"))
        range->setText(writtenByteRange_);
    if (Tok* contents = dict->get("/Contents"))
        contents->setText(writtenContents_);
}

int estimateSignatureSize(Signature& signature)
{
    if (!signature.certificate)
        throw Ex(kStem, __LINE__, "no cert");
    // Sizes are cached per certificate and revocation setting. A miss signs a copy of the settings
    // once, then records and returns the measured size.
    const std::u16string key = signatureSizeKey(*signature.certificate, signature.embedRevocationData);
    if (const int cached = cachedSignatureSize(key); cached >= 0)
        return cached;
    std::unique_ptr<Signature> copy = signature.cloneSettings();
    MemBuffer out;
    copy->computeSignature(out);
    recordSignatureSize(*signature.certificate, signature.embedRevocationData, out.size());
    return out.size();
}

int getDummyTimestampSize(const std::string& urlList)
{
    // The cache is keyed by the URL list. On a miss, one dummy request records the real response
    // length for later calls, a failure only goes to the debugger output, and this call returns
    // 10000 either way.
    if (const int cached = cachedSignatureSize(toWide(urlList)); cached >= 0)
        return cached;
    try {
        const unsigned char dummy[20] = {};
        std::vector<unsigned char> token;
        int responseLength = 0;
        fetchTimestamp(dummy, urlList, token, responseLength);
        recordTimestampSize(urlList, responseLength);
    } catch (const std::exception&) {
        outputDebugString("failed to get  dummy timestamp from server ");
    }
    return 10000;
}
