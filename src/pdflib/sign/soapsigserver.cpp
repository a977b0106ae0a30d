/*
 * Talks to remote signing servers over gSOAP. callAnyServer is the common driver: it takes one
 * context from the factory for the whole operation through ContextGuard and tries servers in
 * random order with fresh credentials each time. It hands a successful context to a success
 * callback and turns failures into messages through a failure callback. signHash and getCertList
 * supply those three parts, and soapFaultText turns a context's error into the text of the
 * messages.
 */
#include "pdflib/sign/soapsigserver.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/security/md5.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "platform/inet/httpclient.h"
#include "platform/soap/soapfactory.h"

#include "HlwSigH.h"

#include <functional>
#include <utility>

namespace {

constexpr const char* kStem = "soapsigserver";
constexpr const char* kNamespaceUri = "urn:hlwsig";
constexpr const char* kUserId = "duriz";
constexpr size_t kMaxFaultText = 3000;

const SoapNamespaceTable kHlwSigNamespaces = soapNamespaces("hlwsig", kNamespaceUri);

// Gives the context back to its factory on every way out of an operation, a throw included.
class ContextGuard {
public:
    explicit ContextGuard(SoapFactory* factory) : factory_(factory), context_(factory->createSoapContext())
    {
        if (context_)
            soap_set_namespaces(context_, kHlwSigNamespaces.data());
    }
    // Hands back whatever createSoapContext returned, a null included, once per operation however
    // it ends.
    ~ContextGuard() { factory_->freeSoapContext(context_); }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    soap* get() const noexcept { return context_; }

private:
    SoapFactory* factory_;
    soap* context_;
};

// Calls `call` on the servers in random order until one answers; each server that fails is traced
// and dropped. `call` returns gSOAP's result and may throw on its own (an answer it cannot use).
// When none answers, throws `failure(url, fault text)` of the last server tried.
void callAnyServer(SoapFactory* factory, const std::vector<std::string>& serverUrls,
                   const std::function<int(soap*, const char* url, HlwSig::hlwsig_Credentials&)>& call,
                   const std::function<void(soap*, const std::string& url)>& success,
                   const std::function<std::string(const std::string& url, const std::string& fault)>& failure)
{
    ContextGuard context(factory);
    // A copy, so servers dropped during this operation stay in serverUrls_ for later calls.
    std::vector<std::string> remaining = serverUrls;
    // With no servers, the failure text is built with an empty URL and thrown before any call.
    if (remaining.empty())
        throw Ex(kStem, __LINE__, failure("", "no signing server given"));
    std::string userId = kUserId;
    while (!remaining.empty()) {
        // credentials points into userId and passHash, so both must outlive the call; the hash is
        // rebuilt for each attempt.
        std::string passHash = passwordHash(userId);
        HlwSig::hlwsig_Credentials credentials{};
        credentials.userId = userId.data();
        credentials.passHash = passHash.data();
        // With servers A and B, index 1 picks B and erases it, so a failure of B leaves only A for
        // the next round.
        const size_t index = randomIndex(remaining.size());
        const std::string url = std::move(remaining[index]);
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(index));

        // A context the factory could not make counts as a failed server; its fault text is then
        // the not-initialised message.
        const int result = context.get() ? call(context.get(), url.c_str(), credentials) : SOAP_FATAL_ERROR;
        if (result == SOAP_OK) {
            success(context.get(), url);
            return;
        }
        // Built before the context is reset below, while it still holds this server's fault.
        const std::string message = failure(url, soapFaultText(context.get()));
        outputDebugString(message);
        // Only the last server's message is thrown; the earlier ones reach only the debug output.
        if (remaining.empty())
            throw Ex(kStem, __LINE__, message);
        // A failed exchange leaves its data and socket in the context; the next server starts clean.
        if (context.get()) {
            soap_destroy(context.get());
            soap_end(context.get());
            soap_closesock(context.get());
        }
    }
}

} // namespace

const char* const kDefaultSigningServers =
    "https://sign1.ravenquill.com:7080/hlwsig;https://sign2.ravenquill.com:7080/hlwsig";

std::vector<std::string> splitSigningServers(std::string_view list)
{
    std::vector<std::string> urls;
    splitString(list, ';', urls, true);
    return urls;
}

std::string passwordHash(std::string_view text) { return md5Hex(text, true); }

std::string soapFaultText(soap* context)
{
    constexpr const char* kNotInitialised = "Error: soap struct not initialized\n";
    if (!context)
        return kNotInitialised;
    // Only the Internet functions' own codes have a system text; gSOAP's codes (1 to a few dozen, and
    // HTTP statuses) share numbers with unrelated Windows errors and are described by the fault.
    const int code = context->error;
    if (code >= 12000 && code < 13000) {
        std::string text = winInetErrorText(code);
        if (!text.empty())
            return text;
    }
    if (soap_check_state(context))
        return kNotInitialised;
    // An error code of 0 means no error, so the text is empty.
    if (code == 0)
        return {};
    soap_set_fault(context);
    const char** faultCode = soap_faultcode(context);
    // gSOAP answers the fault code itself for SOAP 1.1, which has no subcodes.
    const char* subcode = context->version == 2 ? soap_fault_subcode(context) : nullptr;
    const char* reason = soap_fault_string(context);
    const char* detail = soap_fault_detail(context);
    // With version 2, the text starts "SOAP 1.2 fault:". With no version it shows the error code
    // instead, so code 404 gives "Error 404 fault:".
    std::string text = formatText("%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n",
                                    context->version ? "SOAP 1." : "Error ",
                                    context->version ? context->version : code,
                                    faultCode && *faultCode ? *faultCode : "no faultcode",
                                    subcode ? subcode : "no subcode", reason ? reason : "[no reason]",
                                    detail ? detail : "[no detail]");
    // Cuts at 3000 bytes and moves back past continuation bytes. With a three-byte character at
    // bytes 2999 to 3001, the cut moves to 2999 and the whole character goes.
    if (text.size() > kMaxFaultText) {
        size_t cut = kMaxFaultText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;  // not inside a UTF-8 sequence
        text.resize(cut);
    }
    return text;
}

SoapSigServer::SoapSigServer(SoapFactory* factory, std::vector<std::string> serverUrls)
    : serverUrls_(std::move(serverUrls)), factory_(factory)
{
}

void SoapSigServer::signHash(const std::string& hashHex, Signature& signature, MemBuffer& out)
{
    // The server gets a thumbprint as narrow text; a local certificate takes precedence over the
    // stored thumbprint.
    std::string certId =
        signature.certificate ? toNarrow(signature.certificate->getThumbprint()) : signature.serverCertThumbprint;
    std::string hash = hashHex;
    HlwSig::hlwsig__SignResult reply{};
    callAnyServer(
        factory_, serverUrls_,
        [&](soap* context, const char* url, HlwSig::hlwsig_Credentials& credentials) {
            // Reset before each attempt so a failed server's partial reply is not kept.
            reply = HlwSig::hlwsig__SignResult{};
            return HlwSig::soap_call_hlwsig__signHash(context, url, nullptr, &credentials, hash.data(), certId.data(),
                                                      reply);
        },
        [&](soap*, const std::string&) {
            // The reply's result text is not examined: an empty signature is refused where it is placed.
            if (reply.signature.__ptr && reply.signature.__size > 0)
                out.writeBytes(reply.signature.__ptr, reply.signature.__size);
        },
        [](const std::string& url, const std::string& fault) {
            return formatText("Error signing hash on %s\n%s\n", url.c_str(), fault.c_str());
        });
}

void SoapSigServer::getCertList(std::u16string_view storeName)
{
    HlwSig::hlwsig__CertList reply{};
    callAnyServer(
        factory_, serverUrls_,
        [&](soap* context, const char* url, HlwSig::hlwsig_Credentials& credentials) {
            reply = HlwSig::hlwsig__CertList{};
            return HlwSig::soap_call_hlwsig__getCertList(context, url, nullptr, &credentials, reply);
        },
        [&](soap*, const std::string& url) {
            // Taken before the store changes, so it is kept even when a certificate below fails to
            // decode.
            signingReason_ = fromSoap(reply.signingReason);
            CertificateStore store(storeName);
            // The store is emptied first, so a certificate that fails to decode leaves the ones
            // added before it in place.
            store.deleteAll();
            for (int i = 0; i < reply.__sizecerts; ++i) {
                const HlwSig::xsd__base64Binary& cert = reply.certs[i];
                try {
                    store.addEncoded(cert.__ptr, cert.__ptr && cert.__size > 0 ? static_cast<size_t>(cert.__size) : 0);
                } catch (const Ex& e) {
                    const std::string message =
                        formatText("Error decoding certificate %d from %s\n%s", i, url.c_str(), e.message().c_str());
                    outputDebugString(message);
                    // This throw leaves the success callback and so callAnyServer itself: a server
                    // that answered with an undecodable certificate ends the operation without
                    // another server being tried.
                    throw Ex(kStem, __LINE__, message);
                }
            }
        },
        [](const std::string& url, const std::string& fault) {
            return formatText("Error getting certificate list from %s\nSoap Error:%s\n\nIt could be that a firewall, "
                                "virus scanner, proxy or network problem is blocking access.",
                                url.c_str(), fault.c_str());
        });
}
