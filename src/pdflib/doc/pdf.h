// Pdf: the one object through which the automation server works on a PDF document. It owns at most
// one in-memory document and the file bytes it was read from, remembers where it came from so that a
// later save can be an incremental update, checks permissions before changing it, and turns every
// failure into a false result plus an error message of its own. No exception leaves it.
#pragma once

#include "base/membuffer.h"
#include "pdflib/model/limits.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class Certificate;
class DigSig;
class Key;
class ObjectRenumberer;
class PdfCrypt;
class PdfMem;
class PdfObjects;
class Signature;
class Tok;
class PdfWriter;
class WriteBytes;
struct SignatureRequest;

// The product banner of /Creator and /Producer.
extern const char16_t* const kProductBanner;

// Supplied by the caller of open: what to do about an encrypted document.
class PasswordCallback {
public:
    virtual ~PasswordCallback() = default;
    // True when a password was supplied and accepted: the document may be loaded.
    virtual bool accept(PdfCrypt& handler) = 0;
    // True when the caller holds owner rights, which lift every permission restriction.
    virtual bool ownerRights(PdfCrypt& handler) = 0;
};

class Pdf {
public:
    enum ErrorCode { NoError = 0, PasswordRefused = 1, CannotRead = 4, Aes256 = 5, UnsupportedSecurity = 6 };
    enum SaveFlags { KeepProducerInfo = 1, Incremental = 2 };

    Pdf();
    virtual ~Pdf();
    Pdf(const Pdf&) = delete;
    Pdf& operator=(const Pdf&) = delete;

    void close();
    // The limits documents opened or made from now on are held to (the one open is unaffected);
    // documents this one opens for its own operations (stationery, appended files) get them too.
    void setLimits(const InputLimits& limits) noexcept { limits_ = limits; }
    const InputLimits& limits() const noexcept { return limits_; }
    bool open(const std::u16string& path, PasswordCallback* callback);
    bool open(const std::string& path, PasswordCallback* callback);
    // Makes the document from bytes, which it keeps for its whole life; the document held before goes
    // with everything recorded about it, and the bytes become the base of an incremental update.
    // Null (and lastErrorCode) when the document cannot be loaded; throws Ex for a damaged file.
    PdfMem* loadFromMemory(std::unique_ptr<char[]> bytes, int length);
    void rememberSource(const std::u16string& path);
    bool saveAs(const std::u16string& path, PdfCrypt* security, int flags);
    bool saveAs(const std::string& path, PdfCrypt* security, int flags);
    // Throws Ex when the document may not be changed in a way that needs these permission bits.
    void checkPermission(int mask40, int mask128);
    void markObjectModified(int n);
    int getNumPages() const noexcept;

    // Document information and dates (docinfo.cpp, xmp.cpp).
    // Sets (or, with an empty value, removes) one /Info entry; without force only the standard keys.
    bool setDocInfo(const std::u16string& name, const std::u16string& value, bool force);
    // Producer, creator, title and dates before a save, then the XMP packet.
    bool setProducerInfo(const std::u16string& title);
    std::u16string getInfoString(std::string_view key) const;
    // Rebuilds the catalog's /Metadata packet; true when it changed. A document without one gets one
    // only when it carries an invoice.
    bool updateXmpMetadata();

    // What the attachment of an electronic invoice records for the XMP packet.
    struct InvoiceData {
        int pdfaPart = 0;                 // 3 once the document carries an invoice as PDF/A-3
        std::u16string conformanceLevel;  // e.g. "BASIC"; empty: no invoice
        std::u16string version;           // Factur-X version; empty: ZUGFeRD 1.0
        std::u16string fileName;          // the invoice's file name in the document
    };
    InvoiceData& invoiceData() noexcept { return invoice_; }

    // Page operations (pageops.cpp).
    // Removes page n (0-based); the document is renumbered on the next save.
    bool deletePage(int n);
    // Appends a page of the given size with the content bytes (none: a blank page); makes an empty
    // document first when there is none.
    bool addPage(int width, int height, const void* content, int length);
    // Whether two files have the same structure (page count, outline, the values of their pages).
    bool arePdfsMaybeEqual(const std::u16string& path1, const std::u16string& path2);

    // Appending another document (append.cpp, merge.cpp). The pages of the other file follow the
    // document's pages. An unsigned document is rebuilt: a bookmark titled `title` (the file's base
    // name when empty) leads to the first appended page, the other file's outline items follow, and
    // the embedded files of both become one tree. A signed document grows by the new pages alone and
    // its next save is an incremental update. Without a document, append opens the file instead.
    // The other document is spent by a merge that succeeds; one that fails leaves this one as it was.
    bool append(const std::u16string& path, PasswordCallback* callback, const std::u16string& title);
    bool append(const std::string& path, PasswordCallback* callback, const std::u16string& title);
    bool appendDocument(PdfMem* other, const std::u16string& title);
    // The two merges. Both change `first` in place and write nothing: the merged document is
    // numbered, so the next save writes it as it stands. Both throw Ex.
    static bool appendRebuilt(PdfMem& first, PdfMem& second, const std::u16string& title);
    static bool appendIncremental(PdfMem& first, PdfMem& second);
    // Parts of the rebuilt merge. stripCatalogKeys edits a copy of the first catalog: it drops what
    // does not survive a merge and keeps of /Names only the embedded files, as one flat array.
    static void stripCatalogKeys(const PdfObjects& objects, Tok& catalog);
    // Adds the second document's embedded files to the merged catalog (keys "0000000", "0000001", ...
    // when both documents have some).
    static void mergeEmbeddedFiles(ObjectRenumberer& renumberer, const PdfMem& second, Tok& newCatalog);
    // The bookmark for the appended file (on new page `firstPage` of the second document, by its old
    // number), then the second document's top-level outline items, under the merged outline root.
    static void copyOutlines(PdfObjects& table, int newCatalog, PdfMem& second, ObjectRenumberer& renumberer,
                             const std::u16string& title, int firstPage);
    // The rebuilt merge into a document that a rebuilt merge (or a full save) has left flat: the
    // second document's objects join the table after the existing ones, which keep their numbers,
    // so that each merge of a series costs what the appended file holds, not what was merged before.
    static bool appendInPlace(PdfMem& first, PdfMem& second, const std::u16string& title);

    // N-up sheets and stationery (nup.cpp).
    bool applyNup(const std::u16string& pageSize, int numPagesOnEachPage, int margin, int borderThickness);
    bool setStationery(const std::u16string& stationeryFile, int startPage, int endPage, bool ontop);

    // Embedded files and electronic invoices (attach.cpp).
    // Attach a file to the document (page 0) or to one page. Each returns false with
    // lastErrorMessage set on failure; none checks permissions. Relationships are the bare names of
    // /AFRelationship ("Data", "Alternative", ...). The plain operations record the conformance level
    // and PDF/A-3; the invoice operations also the version and the invoice's file name, and key the
    // entry by its name (an entry of the same name is replaced).
    bool attachFile(const std::u16string& path, const std::u16string& description,
                    const std::u16string& conformanceLevel, const std::u16string& displayName);
    bool attachFileData(const void* bytes, int size, const std::u16string& description,
                        const std::u16string& conformanceLevel, const std::u16string& name);
    // Stores the XML as "factur-x.xml", whatever its own name; the XMP packet names that file.
    bool attachZugferdInvoice(const std::u16string& xmlPath, const std::u16string& xmlDisplayName,
                              const std::u16string& description, const std::u16string& version,
                              const std::u16string& conformanceLevel, const std::u16string& relationship);
    // `invoiceName` is accepted for the callers' sake and not used.
    bool attachZugferdInvoiceData(const void* xml, int size, const std::u16string& xmlDisplayName,
                                  const std::u16string& description, const std::u16string& version,
                                  const std::u16string& conformanceLevel, const std::u16string& relationship,
                                  const std::u16string& invoiceName);
    // A file that goes with an invoice, stored as `displayName` at document level (page 0) or on page
    // n (1-based); `xmlDescription` is accepted and not used.
    bool attachZugferdInformation(const std::u16string& path, const std::u16string& xmlDisplayName,
                                  const std::u16string& displayName, const std::u16string& xmlDescription,
                                  const std::u16string& description, const std::u16string& version,
                                  const std::u16string& conformanceLevel, const std::u16string& relationship,
                                  int page);
    bool attachZugferdInformationData(const void* bytes, int size, const std::u16string& xmlDisplayName,
                                      const std::u16string& displayName, const std::u16string& xmlDescription,
                                      const std::u16string& description, const std::u16string& version,
                                      const std::u16string& conformanceLevel,
                                      const std::u16string& relationship, int page);

    // Signing (sign.cpp). Prepares a signature that the next save computes and writes: the
    // signature dictionary with its placeholders, the field and its widget. The pending signature
    // takes the request and the signature; the certificate and key too when `ownsKeys`. False with
    // the message when the document may not be signed or already has a pending signature.
    bool addSignature(std::unique_ptr<SignatureRequest> request, std::unique_ptr<Signature> signature,
                      Certificate* certificate, Key* key, bool ownsKeys);
    DigSig* pendingSignature() const noexcept { return pendingSignature_.get(); }
    // When set, the next signed save keeps its bytes in signedOutput() (the signature not yet
    // computed) instead of writing a file.
    void setDeferSignedOutput(bool defer) noexcept { deferSignedOutput_ = defer; }
    MemBuffer& signedOutput() noexcept { return signedOutput_; }
    int signatureOffset() const noexcept { return signatureOffset_; }

    PdfMem* document() const noexcept { return document_.get(); }
    int lastErrorCode() const noexcept { return lastErrorCode_; }
    const std::u16string& fileName() const noexcept { return fileName_; }

    // This object's message: what its latest failed operation recorded. None before the first
    // failure, after close, and after an operation that starts with a permission check cleared it.
    // Another object's operations, on this thread or any other, never change it; it may be read
    // while an operation of this object runs on another thread.
    std::optional<std::u16string> errorMessage() const;
    // Records `message` as this object's message and as the calling thread's last message.
    void setErrorMessage(std::optional<std::u16string> message);

    // The calling thread's last message: what the latest operation of any Pdf on this thread
    // recorded. A caller reads its own call's message here right after the call; calls on other
    // threads never change it.
    static std::optional<std::u16string> lastErrorMessage();
    static void setLastErrorMessage(std::optional<std::u16string> message);

    // The text a failure records: the Ex text, or a text for other exceptions.
    static std::u16string messageOf(const std::exception& e);
    // Records the message of a failed operation of this object (Ex text, or a text for other
    // exceptions); false.
    bool failWith(const std::exception& e);

    // A seam for tests of concurrent callers: when set, runs on the failing thread right after
    // failWith has recorded a message, the moment at which another thread's call runs between the
    // failure and its caller's reading of the message.
    static void setFailureRecordedHook(void (*hook)()) noexcept;

private:
    // Drops the document and everything that belongs to it: its bytes, where it came from, the
    // invoice data its attachments recorded.
    void forgetDocument() noexcept;
    // The loaded document's highest object number and last cross-reference section, in the terms of
    // the bytes it was loaded from: what an incremental update chains to.
    void recordSourceOffsets() noexcept;
    // The signing branch of saveAs: the output in memory, the signature patched into it, then the
    // file written at once.
    bool saveSigned(const std::u16string& path, PdfCrypt* security, bool incremental);
    // Writes the bytes an incremental update follows (the signed output, or the loaded file) and
    // sets the writer's chaining; false when the sink failed.
    bool writeUpdateBase(WriteBytes& sink, PdfWriter& writer);
    // A failed write of `path`: the system's text for the thread's last error, and, for a symbolic
    // link a save may not follow, which link it was.
    bool failFile(const std::u16string& path, const std::string& refusedLink = {});
    // A helper object that this one opened for the operation (an appended file, the stationery, a
    // file compared) failed: its message is this operation's; false.
    bool failLike(const Pdf& helper);

    // Guards message_ alone: a reader of the message does not wait for the operation in progress.
    mutable std::mutex messageLock_;
    std::optional<std::u16string> message_;

    std::unique_ptr<PdfMem> document_;
    PasswordCallback* passwordCallback_ = nullptr;
    int lastErrorCode_ = NoError;
    std::u16string fileName_;
    // The bytes the document was loaded from. The document's values may point into them, and an
    // incremental update is appended to them: the file on disk is never read again.
    std::unique_ptr<char[]> sourceBytes_;
    int sourceSize_ = 0;
    std::u16string sourcePath_;
    int sourceLastObject_ = 0;
    int sourceXrefOffset_ = 0;
    InvoiceData invoice_;
    InputLimits limits_;

    std::unique_ptr<DigSig> pendingSignature_;
    // The document held a signature before addSignature: its signing save must be an update.
    bool wasSignedBefore_ = false;
    bool deferSignedOutput_ = false;
    MemBuffer signedOutput_;
    int signatureOffset_ = 0;
    // The output of the last signed save: later updates follow these bytes (their offsets, their
    // header), while the document's values still borrow from the loaded ones.
    MemBuffer signedBase_;
    int signedBaseHeader_ = 0;
};
