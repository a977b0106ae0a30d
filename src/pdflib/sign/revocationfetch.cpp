// The network side of signing: revocation data and time-stamp tokens as the signer fetches them by
// default. Windows hands the CRLs and OCSP answers of a chain over in its chain context; here they
// are fetched when signing: OCSP answers from the signer's responder, CRLs from the distribution
// points of each certificate of the chain but the root.
#include "base/diag.h"
#include "base/membuffer.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/ocspclient.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/timestampprotocol.h"
#include "platform/inet/httpclient.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// The http URLs of the certificate's CRL distribution points.
std::vector<std::string> crlUrls(X509* certificate)
{
    std::vector<std::string> urls;
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr,
                                                                  nullptr));
    for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<size_t>(ASN1_STRING_length(uri)));
            if (url.starts_with("http://") || url.starts_with("https://"))
                urls.push_back(std::move(url));
        }
    }
    CRL_DIST_POINTS_free(points);
    return urls;
}

// A CRL as DER (a server may send PEM); empty when the reply is neither.
std::vector<unsigned char> crlDer(const MemBuffer& reply)
{
    const unsigned char* p = reply.data();
    X509_CRL* crl = reply.size() > 0 ? d2i_X509_CRL(nullptr, &p, reply.size()) : nullptr;
    if (!crl) {
        BIO* in = BIO_new_mem_buf(reply.data(), reply.size());
        crl = in ? PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(in);
    }
    std::vector<unsigned char> der;
    unsigned char* bytes = nullptr;
    const int size = crl ? i2d_X509_CRL(crl, &bytes) : 0;
    if (size > 0)
        der.assign(bytes, bytes + size);
    OPENSSL_free(bytes);
    X509_CRL_free(crl);
    return der;
}

} // namespace

RevocationData fetchRevocationFromNetwork(const Certificate& certificate)
{
    RevocationData data;
    const std::vector<X509*>& chain = certificate.chain();
    HttpClient http;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        for (const std::string& url : crlUrls(chain[i])) {
            MemBuffer reply;
            if (!http.get(url, reply)) {
                outputDebugString("bad crl response from " + url + ": " + http.errorText());
                continue;
            }
            if (std::vector<unsigned char> der = crlDer(reply); !der.empty()) {
                data.crls.push_back(std::move(der));
                break;
            }
        }
    }
    OcspClient ocsp;
    ocsp.fetchForChain(certificate);
    if (ocsp.count() > 0)
        data.ocsp.emplace_back(ocsp.responses().data(), ocsp.responses().data() + ocsp.responses().size());
    return data;
}

void fetchTimestampFromNetwork(const unsigned char* digest20, const std::string& urlList,
                               std::vector<unsigned char>& token, int& responseLength)
{
    MemBuffer digest;
    digest.writeBytes(digest20, 20);
    TimeStampProtocol protocol(digest);
    protocol.requestTimestamp(urlList);
    const AsnNode* found = protocol.token();
    token.assign(found->rawStart(), found->end());
    responseLength = protocol.response().size();
}
