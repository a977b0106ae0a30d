#include "tsreply_harness.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/ocspclient.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/timestampprotocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "tsreply: %s\n", what);
    std::abort();
}

// The SignedData the tokens are spliced into: a detached signature by openssl over a short text,
// with the shape ours has (one SignerInfo, last), made by make_tsreply_inputs.sh.
const std::vector<unsigned char>& signedData()
{
    static const std::vector<unsigned char> bytes = [] {
        std::ifstream f(RQ_TSREPLY_SIGNED_DATA, std::ios::binary);
        std::vector<unsigned char> read{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (read.empty())
            fault("the SignedData fixture " RQ_TSREPLY_SIGNED_DATA " cannot be read");
        return read;
    }();
    return bytes;
}

// Checks that every length of the DER at `data` nests exactly: each element lies within its parent,
// a constructed element is filled by its children, and one element is all of `size`. Returns the
// deepest level (the outermost element is level 0). No depth bound here: a token may nest as deep as
// the reader allows inside the reply and then sits eight levels lower.
size_t checkNesting(const unsigned char* data, size_t size)
{
    std::vector<size_t> ends; // where the open constructed elements end, innermost last
    size_t at = 0;
    size_t deepest = 0;
    do {
        const size_t limit = ends.empty() ? size : ends.back();
        deepest = std::max(deepest, ends.size());
        if (limit - at < 2)
            fault("a header runs past its parent");
        const unsigned char identifier = data[at++];
        if ((identifier & 0x1F) == 0x1F) {
            while (at < limit && (data[at] & 0x80))
                ++at;
            ++at;
        }
        if (at >= limit)
            fault("a tag runs past its parent");
        size_t length = data[at++];
        if (length == 0x80)
            fault("an indefinite length");
        if (length > 0x80) {
            const size_t count = length & 0x7F;
            if (count > sizeof(size_t) || limit - at < count)
                fault("length octets run past their parent");
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = length << 8 | data[at++];
        }
        if (length > limit - at)
            fault("an element runs past its parent");
        if ((identifier & 0x20) && length > 0)
            ends.push_back(at + length);
        else
            at += length;
        while (!ends.empty() && at == ends.back())
            ends.pop_back();
    } while (!ends.empty());
    if (at != size)
        fault("the message is not one element of its own length");
    return deepest;
}

// The token joins the SignedData as the signer does it. Only a token too large for the reservation
// may be refused; a result that is not well-formed DER holding the token and the original signature
// is a fault.
void spliceToken(const AsnNode& token)
{
    const std::vector<unsigned char>& original = signedData();
    CmsOutput cms;
    cms.message.writeBytes(original.data(), static_cast<int>(original.size()));
    // The reservation the signer makes without revocation data.
    cms.reserved = 50000;
    const std::vector<unsigned char> bytes(token.rawStart(), token.end());
    try {
        addToSignature(cms, bytes);
    } catch (const Ex&) {
        // The attribute's headers and the growth of six enclosing headers take far less than this.
        if (original.size() + bytes.size() + 100 < static_cast<size_t>(cms.reserved))
            fault("a token that fits the reservation is refused");
        return;
    }
    const size_t size = static_cast<size_t>(cms.message.size());
    const size_t deepest = checkNesting(cms.message.data(), size);
    if (deepest > static_cast<size_t>(AsnNode::kMaxDepth))
        return; // well-formed, but deeper than our reader goes

    try {
        const AsnNode root(cms.message.data(), size);
        const AsnNode before(original.data(), original.size());
        const AsnNode* signerInfo = signerInfoOf(root);
        const AsnNode* unsignedAttributes = signerInfo->getChild(signerInfo->childCount() - 1);
        if (signerInfo->childCount() != signerInfoOf(before)->childCount() + 1 ||
            unsignedAttributes->headerBytes()[0] != 0xA1)
            fault("the SignerInfo does not end in the time-stamp attribute");
        const AsnNode* stored = unsignedAttributes->getChild(0)->getChild(1)->getChild(0);
        if (stored->totalLength() != bytes.size() || std::memcmp(stored->rawStart(), bytes.data(), bytes.size()) != 0)
            fault("the stored token differs from the one received");
        const AsnNode* value = signerInfo->getChild(5);
        const AsnNode* valueBefore = signerInfoOf(before)->getChild(5);
        if (value->contentLength() != valueBefore->contentLength() ||
            std::memcmp(value->contentStart(), valueBefore->contentStart(), value->contentLength()) != 0)
            fault("the signature value changed");
    } catch (const Ex&) {
        fault("a well-formed spliced message does not read back");
    }
}

void asTimeStampReply(const uint8_t* data, size_t size)
{
    TimeStampProtocol protocol(MemBuffer{});
    if (!protocol.response().writeBytes(data, static_cast<int>(size)))
        return;
    try {
        protocol.parseResponse();
    } catch (const Ex& e) {
        // No request was sent here, so no token answers one. A token refused only for that has
        // passed every other check of the reply, and the splice must hold for it too.
        if (e.message() != "Time stamp token does not match the request")
            return;
        const AsnNode reply(data, size);
        spliceToken(*reply.getChild(1));
        return;
    }
    fault("a token is taken for a request that was never sent");
}

void asOcspReply(const uint8_t* data, size_t size)
{
    MemBuffer reply;
    if (!reply.writeBytes(data, static_cast<int>(size)))
        return;
    (void)OcspClient::acceptsResponse(reply);
}

} // namespace

void runTsReplyHarness(const uint8_t* data, size_t size)
{
    // Replies are read whole into memory; the fuzzer's inputs stay far below this.
    if (size > 1024 * 1024)
        return;
    asTimeStampReply(data, size);
    asOcspReply(data, size);
}
