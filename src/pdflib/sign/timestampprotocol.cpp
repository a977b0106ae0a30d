#include "pdflib/sign/timestampprotocol.h"

#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/sign/asnnode.h"
#include "platform/inet/httpclient.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kStem = "timestampprotocol";

} // namespace

TimeStampProtocol::TimeStampProtocol(const MemBuffer& digestBuffer)
{
    digest_.writeBytes(digestBuffer.data(), digestBuffer.size());
}

TimeStampProtocol::~TimeStampProtocol() = default;

void TimeStampProtocol::buildRequest(const MemBuffer& digest, MemBuffer& out)
{
    if (digest.size() != 20)
        throw Ex(kStem, __LINE__, "expecting 20 byte hash");
    static const unsigned char kHead[] = {
        0x30, 0x33,                                                 // TimeStampReq
        0x02, 0x01, 0x01,                                           // version 1
        0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, // messageImprint: SHA-1,
        0x1A, 0x05, 0x00, 0x04, 0x14};                              // NULL parameters, 20 bytes
    // The nonce is an INTEGER, so it must be positive and minimal: a first byte from 1 to 0x7F keeps
    // all eight bytes (and the request's length) and no sign bit, which servers would refuse.
    unsigned char nonce[10] = {0x02, 0x08};
    fillRandom(nonce + 2, 8);
    nonce[2] &= 0x7F;
    if (nonce[2] == 0)
        nonce[2] = 1;
    static const unsigned char kCertReq[] = {0x01, 0x01, 0x01};
    out.reset();
    out.writeBytes(kHead, sizeof kHead);
    out.writeBytes(digest.data(), digest.size());
    out.writeBytes(nonce, sizeof nonce);
    out.writeBytes(kCertReq, sizeof kCertReq);
    if (out.failed())
        throw Ex(kStem, __LINE__, "out of memory");
}

void TimeStampProtocol::requestTimestamp(std::string_view urlList)
{
    std::vector<std::string> servers;
    splitString(urlList, ' ', servers, true);
    std::string errorLog;
    HttpClient http;
    MemBuffer request;
    while (!servers.empty()) {
        buildRequest(digest_, request);
        while (!servers.empty()) {
            const size_t index = randomIndex(servers.size());
            const std::string server = servers[index];
            // A failed server's answer must not stay in front of the next server's reply.
            response_.reset();
            token_ = nullptr;
            responseTree_.reset();
            const bool sent = http.post(server, "Content-Type: application/timestamp-query\r\n", request.data(),
                                        static_cast<size_t>(request.size()), response_);
            const std::string httpError = http.errorText();
            http.close();
            if (!sent) {
                errorLog += formatText("Error attempting to get timestamp from server [%s]. Error [%s].\r\n",
                                       server.c_str(), httpError.c_str());
                servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
                continue;
            }
            try {
                parseResponse();
                return;
            } catch (const Ex& e) {
                servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(index));
                if (servers.empty()) {
                    errorLog += formatText("Error parsing timestamp response from server [%s].\r\n Signature is not "
                                           "valid.\r\n Error %s.\r\n",
                                           server.c_str(), e.message().c_str());
                    throw Ex(kStem, __LINE__, errorLog);
                }
            }
            break; // the next server gets a new request with a new nonce
        }
    }
    if (errorLog.empty())
        errorLog = "No timestamp server given.";
    throw Ex(kStem, __LINE__, errorLog);
}

void TimeStampProtocol::parseResponse()
{
    token_ = nullptr;
    responseTree_.reset();
    responseTree_ = std::make_unique<AsnNode>(response_.data(), static_cast<size_t>(response_.size()));
    const AsnNode& top = *responseTree_;
    if (top.childCount() < 1)
        throw Ex(kStem, __LINE__, "invalid timestamp response 1");
    const AsnNode* statusInfo = top.getChild(0);
    if (statusInfo->childCount() < 1)
        throw Ex(kStem, __LINE__, "invalid timestamp response 2");
    // Only "granted" is taken; "grantedWithMods" may have changed what was asked for.
    const AsnNode* status = statusInfo->getChild(0);
    if (status->getInteger() != 0 || status->contentLength() != 1)
        throw Ex(kStem, __LINE__, "Timestamping failed, invalid response from server");
    if (top.childCount() < 2)
        throw Ex(kStem, __LINE__, "invalid timestamp response, expecting timeStampToken");
    // The token goes into the signature as it stands: only a ContentInfo of signed data,
    // SEQUENCE { OID 1.2.840.113549.1.7.2, [0] { ... } }, is one. Anything else would give a signature
    // whose time stamp no reader can use, so the reply is refused and the next server asked.
    static constexpr unsigned char kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
    const AsnNode* token = top.getChild(1);
    const AsnNode* contentType = token->childCount() >= 2 ? token->getChild(0) : nullptr;
    const AsnNode* content = token->childCount() >= 2 ? token->getChild(1) : nullptr;
    if (token->classBits() != 0x20 || token->tagNumber() != 16 || !contentType || contentType->classBits() != 0 ||
        contentType->tagNumber() != 6 || contentType->contentLength() != sizeof kSignedDataOid ||
        std::memcmp(contentType->contentStart(), kSignedDataOid, sizeof kSignedDataOid) != 0 ||
        content->classBits() != 0xA0 || content->tagNumber() != 0)
        throw Ex(kStem, __LINE__, "invalid timestamp response, the timeStampToken is no signed data");
    token_ = token;
}
