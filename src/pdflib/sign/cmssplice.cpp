// The time-stamp token joins a finished SignedData as the SignerInfo's unsigned attribute. The
// SignerInfo ends the message, so the attribute goes at the very end and only the lengths of the
// SignerInfo and of everything enclosing it change. Each keeps the number of length octets it has
// as long as the new length fits them; one that outgrows them gets more (and the bytes after its
// header move), so a length crossing an octet boundary never corrupts the message.
#include "base/ex.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/der.h"
#include "pdflib/sign/signature.h"

#include <vector>

namespace {

constexpr const char* kStem = "timestampprotocol";

// The unsigned-attributes element holding the token: [1] { SEQUENCE { id-aa-timeStampToken,
// SET { token } } }, with two-octet lengths (25 header bytes) as long as they suffice.
der::Bytes timestampAttribute(const std::vector<unsigned char>& token)
{
    static const unsigned char kOid[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
    der::Bytes set{0x31};
    der::appendLength(set, token.size(), 3);
    set.insert(set.end(), token.begin(), token.end());
    der::Bytes attribute{0x30};
    der::appendLength(attribute, sizeof kOid + set.size(), 3);
    attribute.insert(attribute.end(), kOid, kOid + sizeof kOid);
    attribute.insert(attribute.end(), set.begin(), set.end());
    der::Bytes unsignedAttributes{0xA1};
    der::appendLength(unsignedAttributes, attribute.size(), 3);
    unsignedAttributes.insert(unsignedAttributes.end(), attribute.begin(), attribute.end());
    return unsignedAttributes;
}

size_t tagLength(const AsnNode& node)
{
    if ((node.headerBytes()[0] & 0x1F) != 0x1F)
        return 1;
    size_t n = 1;
    while (n < node.headerLength() && (node.headerBytes()[n] & 0x80))
        ++n;
    return n + 1;
}

} // namespace

const AsnNode* signerInfoOf(const AsnNode& contentInfo)
{
    if (contentInfo.childCount() < 2 || contentInfo.getChild(1)->childCount() < 1)
        throw Ex("signature", __LINE__, "invalid SignedData");
    const AsnNode* signedData = contentInfo.getChild(1)->getChild(0);
    if (signedData->childCount() < 4)
        throw Ex("signature", __LINE__, "invalid SignedData");
    // The signer infos come last, after the certificates and any CRLs.
    const AsnNode* signerInfos = signedData->getChild(signedData->childCount() - 1);
    if (signerInfos->childCount() < 1 || signerInfos->getChild(0)->childCount() < 6)
        throw Ex("signature", __LINE__, "invalid SignedData");
    return signerInfos->getChild(0);
}

void addToSignature(CmsOutput& cms, const std::vector<unsigned char>& token)
{
    const der::Bytes attribute = timestampAttribute(token);
    const AsnNode root(cms.message.data(), static_cast<size_t>(cms.message.size()));
    const AsnNode* signerInfo = signerInfoOf(root);

    // The path from the root down to the SignerInfo; each element must end where its parent ends.
    std::vector<const AsnNode*> path;
    for (const AsnNode* n = signerInfo; n; n = n->parent())
        path.insert(path.begin(), n);
    for (const AsnNode* n : path)
        if (n->indefinite() || n->end() != root.end())
            throw Ex(kStem, __LINE__, "SignerInfo does not end the signature");

    // New headers from the SignerInfo outwards: each content grows by the attribute and by what the
    // headers below it grew.
    std::vector<der::Bytes> headers(path.size());
    size_t growth = attribute.size();
    for (size_t i = path.size(); i-- > 0;) {
        const AsnNode& node = *path[i];
        const size_t tag = tagLength(node);
        der::Bytes& header = headers[i];
        header.assign(node.headerBytes(), node.headerBytes() + tag);
        der::appendLength(header, node.contentLength() + growth, node.headerLength() - tag);
        growth += header.size() - node.headerLength();
    }
    const size_t newSize = static_cast<size_t>(cms.message.size()) + growth;
    if (newSize >= static_cast<size_t>(cms.reserved) || newSize > 0x7FFFFFFF)
        throw Ex(kStem, __LINE__, "signature buffer not large enough");

    der::Bytes message;
    message.reserve(newSize);
    for (size_t i = 0; i < path.size(); ++i) {
        message.insert(message.end(), headers[i].begin(), headers[i].end());
        const unsigned char* from = path[i]->contentStart();
        const unsigned char* to = i + 1 < path.size() ? path[i + 1]->rawStart() : path[i]->end();
        message.insert(message.end(), from, to);
    }
    message.insert(message.end(), attribute.begin(), attribute.end());
    cms.message.reset(static_cast<int>(message.size()));
    if (!cms.message.writeBytes(message.data(), static_cast<int>(message.size())))
        throw Ex(kStem, __LINE__, "signature buffer not large enough");
}
