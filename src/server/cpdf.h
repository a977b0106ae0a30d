// The Pdf object: one document facade for the object's whole life, and the members automation
// clients call on it. Each member turns its outcome into a result of 1 or 0; the reason of a failure
// stays in the object's own message (getErrorMessage), a line of the object's failure log and the
// debugger output. No exception leaves a member, and no other object's call changes the message.
//
// An object's members run one at a time (the facade is not meant for two threads); the members that
// save at their end call the object's own save in process, under the same hold.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class Pdf;

namespace ravenhost {

// The permission flags of the standard security handler for the 40-bit and 128-bit handlers: every
// reserved bit set, and one bit for each argument that is not 0.
int32_t makeEncryptFlags40(int32_t print, int32_t change, int32_t copy, int32_t addnotes) noexcept;
int32_t makeEncryptFlags128(int32_t print, int32_t change, int32_t copyAndExtract, int32_t addnotes,
                            int32_t formFillOrSign, int32_t extractAccessibility, int32_t assemble,
                            int32_t hiResPrint) noexcept;

// Removes leading, then trailing carriage returns, line feeds, tabs and spaces.
std::u16string trimBlanks(std::u16string_view text);

// The arguments of addSignature3 and addSignature4: a signature made here with a certificate of a
// store, visible or not, at a page rectangle given by its lower-left corner and size.
struct LocalSignatureArgs {
    bool visible = false;
    std::u16string storeName;
    std::u16string thumbprint;
    std::u16string keyBlob; // hex pairs of an exported key; empty: the certificate's own key
    std::u16string location;
    std::u16string reason;
    std::u16string imageFile;
    int32_t sigTextFlags = 0;
    int32_t pageNum = 1;
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::u16string timestampUrl; // empty: no time stamp
    int32_t certifiedAccessPermission = 0; // 1, 2 or 3 certify with that permission
};

// The arguments of addSignatureFromServer: a visible signature made by remote signing servers.
struct ServerSignatureArgs {
    std::u16string serverUrls; // ";"-separated; empty: the default signing service
    std::u16string serverCertThumbprint; // empty: the servers' first certificate
    std::u16string location;
    std::u16string reason;
    std::u16string imageFile;
    int32_t imageAsBackground = 0;
    int32_t sigTextFlags = 0;
    int32_t textOffsetX = 0, textOffsetY = 0;
    int32_t pageNum = 1;
    std::u16string position; // a keyword such as "topleft"; empty: x and y are the corner
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t certifiedAccessPermission = 0;
};

class CPdf {
public:
    // Reads the failure log's name (HKLM "Software\Ravenquill\" value "logFile") once.
    CPdf();
    ~CPdf();
    CPdf(const CPdf&) = delete;
    CPdf& operator=(const CPdf&) = delete;

    // Held by a caller for the length of one member call.
    std::mutex& callLock() noexcept { return lock_; }

    int32_t open(const BSTR& fileName);
    int32_t saveAs(const BSTR& fileName);
    int32_t append(const BSTR& fileName);
    int32_t deletePage(int32_t pageNum);
    int32_t getNumPages() const noexcept;
    int32_t setStationery(const BSTR& stationeryFile, int32_t startPage, int32_t endPage, int32_t ontop);
    // The message of this object's last failure; none before the first. Always an owned copy, and
    // it may be read while another member of the object runs.
    std::optional<BSTR> getErrorMessage() const;
    int32_t applyNup(const BSTR& pageSize, int32_t numPagesOnEachPage, int32_t margin, int32_t borderThickness);
    // A 40-bit key for keysizeInBits 40, a 128-bit one for every other value; RC4 either way.
    int32_t saveWithSecurity(const BSTR& fileName, const BSTR& userPass, const BSTR& ownerPass, int32_t flags,
                             int32_t keysizeInBits);
    int32_t setDocInfo(const BSTR& name, const BSTR& value);
    int32_t arePdfsMaybeEqual(const BSTR& f1, const BSTR& f2);
    // 1 or 0 (never VARIANT_TRUE).
    VARIANT_BOOL addPage(int32_t width, int32_t height);
    // `hr` is the converter's own HRESULT; a missing or foreign converter is a failed result, S_OK.
    int32_t convertThenAppend(const BSTR& inFile, const ObjectRef& conv, HRESULT& hr);
    int32_t addImage();
    int32_t attachFiles(const BSTR& pdfFileName, const BSTR& attachFileNames, const BSTR& outFileName,
                        const BSTR& zugferdType);
    int32_t attachZugferdInvoice(const BSTR& pdfFileName, const BSTR& xmlFileName, const BSTR& outFileName,
                                 const BSTR& xmlDisplayName, const BSTR& fileDescription,
                                 const BSTR& zugferdVersion, const BSTR& zugferdType,
                                 const BSTR& zugferdRelationship, const BSTR& logId);
    int32_t attachZugferdInformation(const BSTR& pdfFileName, const BSTR& attachFileName, const BSTR& outFileName,
                                     const BSTR& xmlDisplayName, const BSTR& attachDisplayName,
                                     const BSTR& xmlFileDescription, const BSTR& attachFileDescription,
                                     const BSTR& zugferdVersion, const BSTR& zugferdType,
                                     const BSTR& zugferdRelationship, const BSTR& logId, int32_t page);

    // Certificates and signing (cpdfsign.cpp). A signature is only prepared: the next save computes
    // and writes it.
    // The key pair of the user's "My" certificate as lower-case hex pairs; none on failure.
    std::optional<BSTR> exportKeysByThumbprint(const BSTR& thumbprint);
    // A new key pair and self-signed certificate in the user's "My"; its thumbprint, none on failure.
    std::optional<BSTR> createSelfSignedCertificate(const BSTR& commonName, const BSTR& orgUnit,
                                                    const BSTR& orgName, const BSTR& email,
                                                    const BSTR& localeName, const BSTR& stateName,
                                                    const BSTR& countryCode);
    // addSignature3 keeps the signature's default for revocation data; addSignature4 says it.
    int32_t addSignature3(const LocalSignatureArgs& args);
    int32_t addSignature4(const LocalSignatureArgs& args, int32_t embedRevocationData);
    int32_t addSignatureFromServer(const ServerSignatureArgs& args);

    const std::u16string& logFile() const noexcept { return logFile_; }

private:
    // A line with the member's name in the failure log (UTF-8), and the name, the object's message
    // and the detail on the debugger output.
    void logFailure(std::string_view logName, const std::u16string* detail = nullptr) const;
    // 1, or 0 after logFailure(logName).
    int32_t report(bool ok, std::string_view logName);
    // Fails with `message` as the object's message.
    int32_t fail(std::u16string message, std::string_view logName);

    // Records a caught failure: the object's message, the error text at `line`, the log line.
    int32_t failCaught(const std::exception& e, int line, std::string_view logName);
    // The shared road of addSignature3 and addSignature4; no `embedRevocation` keeps the default.
    int32_t signLocally(const LocalSignatureArgs& args, std::optional<bool> embedRevocation,
                        std::string_view logName, int thumbprintLine, int failureLine);

    std::mutex lock_;
    std::unique_ptr<Pdf> document_;
    std::u16string logFile_;
};

} // namespace ravenhost
