// The Pdf object's certificate and signing members.
#include "server/cpdf.h"
#include "server/cpdfremote.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/selfsigned.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/soapsigserver.h"
#include "printjob/utilities.h"

namespace ravenhost {

namespace {

// The source tag given to Ex and logError.
constexpr const char* kSrc = "cpdf";

// A certifying signature for permissions 1 to 3; any other value signs without certifying.
void setCertification(Signature& signature, int32_t permission)
{
    // Permission 2 certifies with docMdpPermission 2. A value of 0 or 4 signs without certifying
    // and leaves docMdpPermission as the Signature had it.
    signature.certified = permission >= 1 && permission <= 3;
    if (signature.certified)
        signature.docMdpPermission = permission;
}

// The appearance fields both kinds of signature take from their caller.
std::unique_ptr<SignatureRequest> newRequest(bool visible, int32_t sigTextFlags, const std::u16string& imageFile,
                                             const std::u16string& location, const std::u16string& reason,
                                             int32_t pageNum)
{
    auto request = std::make_unique<SignatureRequest>();
    request->visible = visible;
    // Bits above 16 are dropped by the conversion, so 0x10001 becomes 1.
    request->sigTextFlags = static_cast<uint16_t>(sigTextFlags);
    request->imageFile = imageFile;
    request->location = location;
    request->reason = reason;
    request->page = pageNum;
    return request;
}

} // namespace

// Records the exception on the document, logs it under kSrc with the caller's number, then logs
// the failure under logName. It always returns 0, so callers can return its result directly.
int32_t CPdf::failCaught(const std::exception& e, int line, std::string_view logName)
{
    document_->failWith(e);
    const std::u16string text = Pdf::messageOf(e);
    logError(kSrc, line, text);
    logFailure(logName, &text);
    return 0;
}

// Finds the certificate by thumbprint in the "My" store, takes its private key, and returns the
// exported blob as hex text. Any exception becomes std::nullopt after failCaught.
std::optional<BSTR> CPdf::exportKeysByThumbprint(const BSTR& thumbprint)
{
    try {
        Certificate certificate(u"My");
        certificate.selectByThumbprint(thumbprint);
        Key key;
        key.aquireCertificatePrivateKey(certificate);
        const std::vector<unsigned char> blob = key.exportKeys();
        return toWide(toHex(blob.data(), blob.size(), false));
    } catch (const std::exception& e) {
        failCaught(e, 448, "exportKeysByThumbprint");
        return std::nullopt;
    }
}

std::optional<BSTR> CPdf::createSelfSignedCertificate(const BSTR& commonName, const BSTR& orgUnit,
                                                      const BSTR& orgName, const BSTR& email,
                                                      const BSTR& localeName, const BSTR& stateName,
                                                      const BSTR& countryCode)
{
    // An empty common name is refused before any certificate work. fail's result is dropped
    // because this member answers with std::nullopt.
    if (commonName.empty()) {
        fail(u"common name not present", "createSelfSignedCertificate");
        return std::nullopt;
    }
    try {
        SelfSignedCertificate certificate;
        certificate.create({commonName, orgUnit, orgName, email, localeName, stateName, countryCode});
        return certificate.getThumbprint();
    } catch (const std::exception& e) {
        failCaught(e, 483, "createSelfSignedCertificate");
        return std::nullopt;
    }
}

int32_t CPdf::addSignature3(const LocalSignatureArgs& args)
{
    // No revocation choice is given, so the Signature keeps its own embedRevocationData.
    return signLocally(args, std::nullopt, "addSignature3", 572, 607);
}

int32_t CPdf::addSignature4(const LocalSignatureArgs& args, int32_t embedRevocationData)
{
    // Any nonzero value embeds revocation data.
    return signLocally(args, embedRevocationData != 0, "addSignature4", 636, 672);
}

int32_t CPdf::signLocally(const LocalSignatureArgs& args, std::optional<bool> embedRevocation,
                          std::string_view logName, int thumbprintLine, int failureLine)
{
    try {
        // The Ex carries thumbprintLine; the catch below logs it with failureLine.
        if (args.thumbprint.empty())
            throw Ex(kSrc, thumbprintLine, "Must specify thumbprint");
        auto certificate = std::make_unique<Certificate>(args.storeName);
        certificate->selectByThumbprint(args.thumbprint);
        auto key = std::make_unique<Key>();
        // The key blob arrives as wide text and is narrowed before it is imported against the
        // selected certificate.
        key->importKeys(toNarrow(args.keyBlob), *certificate);

        auto request =
            newRequest(args.visible, args.sigTextFlags, args.imageFile, args.location, args.reason, args.pageNum);
        request->x1 = args.x;
        request->y1 = args.y;
        // The far corner is the near corner plus the size, summed in double: x 100 and width 200
        // give x2 300.
        request->x2 = static_cast<double>(args.x) + args.width;
        request->y2 = static_cast<double>(args.y) + args.height;

        auto signature = std::make_unique<Signature>();
        signature->subFilter = kSubFilterCms;
        signature->timestampUrls = toNarrow(args.timestampUrl);
        // A timestamp is requested only when a timestamp URL was given.
        signature->useTimestamp = !signature->timestampUrls.empty();
        if (embedRevocation)
            signature->embedRevocationData = *embedRevocation;
        setCertification(*signature, args.certifiedAccessPermission);

        // The document owns the certificate and key once the signature is prepared; a refusal
        // leaves them with us.
        const bool prepared =
            document_->addSignature(std::move(request), std::move(signature), certificate.get(), key.get(), true);
        // On success the document keeps the certificate and key, so the unique_ptrs let go. On a
        // refusal they still own them and delete them on return.
        if (prepared) {
            certificate.release();
            key.release();
        }
        return report(prepared, logName);
    } catch (const std::exception& e) {
        return failCaught(e, failureLine, logName);
    }
}

int32_t CPdf::addSignatureFromServer(const ServerSignatureArgs& args)
{
    try {
        // A server signature is always visible.
        auto request = newRequest(true, args.sigTextFlags, args.imageFile, args.location, args.reason, args.pageNum);
        request->position = args.position;
        request->imageAsBackground = args.imageAsBackground;
        request->textOffsetX = args.textOffsetX;
        request->textOffsetY = args.textOffsetY;
        request->x1 = args.x;
        request->y1 = args.y;
        // With x 50 and width 100, no position gives x2 150; with a position keyword x2 is 100.
        if (args.position.empty()) {
            // Without a position keyword the widget takes the rectangle as it stands: its corners.
            request->x2 = static_cast<double>(args.x) + args.width;
            request->y2 = static_cast<double>(args.y) + args.height;
        } else {
            // A keyword places a box of this size.
            request->x2 = args.width;
            request->y2 = args.height;
        }

        std::string servers = toNarrow(args.serverUrls);
        if (servers.empty())
            servers = kDefaultSigningServers;
        // The cache and the store name know the list with its ASCII letters lower-cased.
        servers = asciiLower(servers);

        auto signature = std::make_unique<Signature>();
        signature->remote = true;
        // The Signature takes the raw pointer. `client` stays usable because the Signature is not
        // moved into the document until after the listing below.
        signature->server = makeRemoteSigningClient(splitSigningServers(servers)).release();
        auto& client = static_cast<RemoteSigningClient&>(*signature->server);
        signature->useTimestamp = false;
        signature->subFilter = kSubFilterCms;
        setCertification(*signature, args.certifiedAccessPermission);

        // A cache miss gives an empty entry: no thumbprint and no reason.
        ServerCertificate cached = cachedServerCertificate(servers).value_or(ServerCertificate{});
        signature->serverCertThumbprint = toNarrow(args.serverCertThumbprint);
        // An explicit thumbprint skips both the listing and the cache. `cached` then holds only
        // what an earlier call stored for this account and list.
        if (signature->serverCertThumbprint.empty()) {
            if (cached.thumbprint.empty()) {
                // Runs only on a miss. It throws when the servers send no certificate, so nothing
                // is cached in that case.
                cached = listServerCertificates(serverCertificateStoreName(servers), client);
                cacheServerCertificate(servers, cached);
            }
            signature->serverCertThumbprint = cached.thumbprint;
        }
        // The caller's reason is replaced when it is empty or when the list names the default
        // service. With an explicit thumbprint and no cached entry, the replacement is empty.
        if (request->reason.empty() || namesDefaultSigningService(servers))
            request->reason = cached.reason;

        // No local certificate or key is passed; the remote client signs.
        return report(document_->addSignature(std::move(request), std::move(signature), nullptr, nullptr, true),
                      "addSignatureFromServer");
    } catch (const std::exception& e) {
        return failCaught(e, 803, "addSignatureFromServer");
    }
}

} // namespace ravenhost
