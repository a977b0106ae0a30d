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
constexpr const char* kNotOurs = "Time stamp token does not match the request";

[[noreturn]] void notOurs(int line) { throw Ex(kStem, line, kNotOurs); }

// Whether `node` has this class and constructed bit (the identifier's top three bits) and tag number.
bool is(const AsnNode* node, unsigned classBits, uint32_t tag) noexcept
{
    return node->classBits() == classBits && node->tagNumber() == tag;
}

bool isSequence(const AsnNode* node) noexcept { return is(node, 0x20, 16); }
bool isInteger(const AsnNode* node) noexcept { return is(node, 0, 2); }
bool isOid(const AsnNode* node) noexcept { return is(node, 0, 6); }
bool isOctetString(const AsnNode* node) noexcept { return is(node, 0, 4); }

bool sameContent(const AsnNode* a, const AsnNode* b) noexcept
{
    return a->contentLength() == b->contentLength() &&
           std::memcmp(a->contentStart(), b->contentStart(), a->contentLength()) == 0;
}

bool hasContent(const AsnNode* node, const unsigned char* bytes, size_t size) noexcept
{
    return node->contentLength() == size && std::memcmp(node->contentStart(), bytes, size) == 0;
}

// Two INTEGERs of the same value. A server may write a value with more octets than DER allows (a
// leading 00, or FF before a negative value) or, reading our nonce as a number, with fewer (leading
// zero octets dropped), so the octets that only repeat the sign are left out of the comparison.
bool sameInteger(const AsnNode* a, const AsnNode* b) noexcept
{
    struct Value {
        bool negative;
        const unsigned char* octets;
        size_t size;
    };
    const auto valueOf = [](const AsnNode* n) {
        Value v{(n->contentStart()[0] & 0x80) != 0, n->contentStart(), n->contentLength()};
        while (v.size > 1 && (v.negative ? v.octets[0] == 0xFF && (v.octets[1] & 0x80) : v.octets[0] == 0)) {
            ++v.octets;
            --v.size;
        }
        return v;
    };
    // An INTEGER without content octets is no value at all.
    if (a->contentLength() == 0 || b->contentLength() == 0)
        return false;
    const Value va = valueOf(a), vb = valueOf(b);
    return va.negative == vb.negative && va.size == vb.size && std::memcmp(va.octets, vb.octets, va.size) == 0;
}

// messageImprint { AlgorithmIdentifier { OID, NULL or nothing }, OCTET STRING digest }: its OID and
// its digest, or false for another shape.
bool readImprint(const AsnNode* imprint, const AsnNode*& oid, const AsnNode*& digest)
{
    if (!isSequence(imprint) || imprint->childCount() != 2)
        return false;
    const AsnNode* algorithm = imprint->getChild(0);
    digest = imprint->getChild(1);
    if (!isSequence(algorithm) || algorithm->childCount() < 1 || algorithm->childCount() > 2 ||
        !isOctetString(digest))
        return false;
    oid = algorithm->getChild(0);
    if (algorithm->childCount() == 2) {
        const AsnNode* parameters = algorithm->getChild(1);
        if (!is(parameters, 0, 5) || parameters->contentLength() != 0)
            return false;
    }
    return isOid(oid);
}

// The nonce of a TimeStampReq or TSTInfo: the one INTEGER among the optional fields that follow the
// fixed ones (a policy, an accuracy, an ordering flag, a TSA name and extensions are no INTEGERs).
const AsnNode* findNonce(const AsnNode& sequence, size_t firstOptional)
{
    for (size_t i = firstOptional; i < sequence.childCount(); ++i)
        if (isInteger(sequence.getChild(i)))
            return sequence.getChild(i);
    return nullptr;
}

// Throws unless `token`, a ContentInfo of signed data, holds a TSTInfo that answers `request`: the
// same message imprint and the same nonce. The TSA's signature is not what this checks (whoever
// relies on the time stamp verifies it with the TSA's certificate); it keeps a token the server made
// for some other request, which no verifier would take, from going into the signature unnoticed.
void checkTokenAnswers(const AsnNode& token, const MemBuffer& request)
{
    static constexpr unsigned char kTstInfoOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04};
    // ContentInfo [0] { SignedData { version, digestAlgorithms, encapContentInfo, ... } }
    const AsnNode* content = token.getChild(1);
    if (content->childCount() != 1 || !isSequence(content->getChild(0)))
        notOurs(__LINE__);
    const AsnNode* signedData = content->getChild(0);
    if (signedData->childCount() < 4 || !isInteger(signedData->getChild(0)) ||
        !is(signedData->getChild(1), 0x20, 17))
        notOurs(__LINE__);
    // encapContentInfo { id-ct-TSTInfo, [0] { OCTET STRING holding the DER of the TSTInfo } }
    const AsnNode* encapsulated = signedData->getChild(2);
    if (!isSequence(encapsulated) || encapsulated->childCount() != 2 || !isOid(encapsulated->getChild(0)) ||
        !hasContent(encapsulated->getChild(0), kTstInfoOid, sizeof kTstInfoOid))
        notOurs(__LINE__);
    const AsnNode* explicitContent = encapsulated->getChild(1);
    if (!is(explicitContent, 0xA0, 0) || explicitContent->childCount() != 1 ||
        !isOctetString(explicitContent->getChild(0)))
        notOurs(__LINE__);
    const AsnNode* octets = explicitContent->getChild(0);
    std::unique_ptr<AsnNode> tstInfo;
    std::unique_ptr<AsnNode> sent;
    try {
        tstInfo = std::make_unique<AsnNode>(octets->contentStart(), octets->contentLength());
        sent = std::make_unique<AsnNode>(request.data(), static_cast<size_t>(request.size()));
    } catch (const Ex&) {
        notOurs(__LINE__);
    }
    // TSTInfo { version, policy, messageImprint, serialNumber, genTime, accuracy?, ordering?, nonce?, ... }
    const AsnNode* oid = nullptr;
    const AsnNode* digest = nullptr;
    if (tstInfo->totalLength() != octets->contentLength() || !isSequence(tstInfo.get()) ||
        tstInfo->childCount() < 5 || !isInteger(tstInfo->getChild(0)) || !isOid(tstInfo->getChild(1)) ||
        !readImprint(tstInfo->getChild(2), oid, digest) || !isInteger(tstInfo->getChild(3)) ||
        !is(tstInfo->getChild(4), 0, 24))
        notOurs(__LINE__);
    // TimeStampReq { version, messageImprint, reqPolicy?, nonce?, certReq? }
    const AsnNode* sentOid = nullptr;
    const AsnNode* sentDigest = nullptr;
    if (!isSequence(sent.get()) || sent->childCount() < 2 || !readImprint(sent->getChild(1), sentOid, sentDigest))
        notOurs(__LINE__);

    if (!sameContent(oid, sentOid) || !sameContent(digest, sentDigest))
        notOurs(__LINE__);
    const AsnNode* sentNonce = findNonce(*sent, 2);
    const AsnNode* nonce = findNonce(*tstInfo, 5);
    if (sentNonce && (!nonce || !sameInteger(nonce, sentNonce)))
        notOurs(__LINE__);
}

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
    while (!servers.empty()) {
        buildRequest(digest_, request_);
        while (!servers.empty()) {
            const size_t index = randomIndex(servers.size());
            const std::string server = servers[index];
            // A failed server's answer must not stay in front of the next server's reply.
            response_.reset();
            token_ = nullptr;
            responseTree_.reset();
            const bool sent = http.post(server, "Content-Type: application/timestamp-query\r\n", request_.data(),
                                        static_cast<size_t>(request_.size()), response_);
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
    checkTokenAnswers(*token, request_);
    token_ = token;
}
