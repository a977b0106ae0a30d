#include "asn1_harness.h"

#include "base/ex.h"
#include "pdflib/sign/asnnode.h"

namespace {

// Touches every node the way the certificate and response readers do; the walk is bounded by the
// reader's own depth limit.
void walk(const AsnNode& node)
{
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < node.contentLength(); ++i)
        sink = static_cast<uint8_t>(sink ^ node.contentStart()[i]);
    if (node.tagNumber() == 2)
        (void)node.getInteger();
    for (size_t i = 0; i < node.childCount(); ++i)
        walk(*node.getChild(i));
}

} // namespace

void runAsn1Harness(const uint8_t* data, size_t size)
{
    try {
        AsnNode root(data, size);
        walk(root);
    } catch (const Ex&) {
        // A clean refusal is the expected end of hostile input.
    }
}
