// The time-stamp splice on SignedData shapes whose lengths sit at the edges of their length octets,
// and the names of new signature fields.
#include "base/ex.h"
#include "base/seams.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/der.h"
#include "pdflib/sign/sigannot.h"
#include "pdflib/sign/signature.h"

#include <gtest/gtest.h>

namespace {

// A SignedData shaped as ours (ContentInfo, [0], SignedData, signer infos, one SignerInfo last)
// with `padding` bytes in the signature value, so that the enclosing lengths can be placed just
// below an octet boundary.
CmsOutput signedData(size_t padding)
{
    using namespace der;
    const Bytes version = integer(1);
    const Bytes sid = tlv(kSequence, Bytes{0x02, 0x01, 0x05});
    const Bytes digest = tlv(kSequence, oid("1.3.14.3.2.26"));
    const Bytes attrs = tlv(0xA0, Bytes{});
    const Bytes algorithm = tlv(kSequence, oid("1.2.840.113549.1.1.1"));
    const Bytes value = tlv(kOctetString, Bytes(padding, 0x5A));
    const Bytes signerInfo = tlv(kSequence, join({&version, &sid, &digest, &attrs, &algorithm, &value}));
    const Bytes algorithms = tlv(kSet, digest);
    const Bytes content = tlv(kSequence, oid("1.2.840.113549.1.7.1"));
    const Bytes certificates = tlv(0xA0, Bytes{});
    const Bytes infos = tlv(kSet, signerInfo);
    const Bytes sd = tlv(kSequence, join({&version, &algorithms, &content, &certificates, &infos}));
    const Bytes type = oid("1.2.840.113549.1.7.2");
    const Bytes wrapped = tlv(0xA0, sd);
    const Bytes all = tlv(kSequence, join({&type, &wrapped}));
    CmsOutput cms;
    cms.message.writeBytes(all.data(), static_cast<int>(all.size()));
    cms.reserved = static_cast<int>(all.size()) + 100000;
    return cms;
}

TEST(TimestampSplice, EveryEnclosingLengthStaysRightAcrossOctetBoundaries)
{
    struct Row {
        const char* what;
        size_t padding;
        size_t token;
    };
    const Row rows[] = {
        {"short forms that must grow", 20, 40},
        {"one-octet long forms crossing into two octets", 170, 60},
        {"two-octet lengths that keep their size", 400, 700},
        {"two-octet lengths crossing into three octets", 65000, 600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CmsOutput cms = signedData(r.padding);
        const std::vector<unsigned char> before(cms.message.data(), cms.message.data() + cms.message.size());
        std::vector<unsigned char> token =
            der::tlv(der::kSequence, der::tlv(der::kOctetString, der::Bytes(r.token, 0x77)));
        ASSERT_NO_THROW(addToSignature(cms, token));

        // The result parses whole, with the SignerInfo's seventh element the attribute holding the token.
        const AsnNode root(cms.message.data(), static_cast<size_t>(cms.message.size()));
        EXPECT_EQ(root.totalLength(), static_cast<size_t>(cms.message.size()));
        const AsnNode* signerInfo = signerInfoOf(root);
        ASSERT_EQ(signerInfo->childCount(), 7u);
        const AsnNode* attribute = signerInfo->getChild(6);
        EXPECT_EQ(attribute->headerBytes()[0], 0xA1);
        const AsnNode* stored = attribute->getChild(0)->getChild(1)->getChild(0);
        EXPECT_EQ(std::vector<unsigned char>(stored->rawStart(), stored->end()), token);
        // The signature value is untouched.
        const AsnNode* value = signerInfo->getChild(5);
        EXPECT_EQ(value->contentLength(), r.padding);
        // With lengths that keep their octets the message grows by exactly the token and its 25 bytes.
        if (r.padding == 400) {
            EXPECT_EQ(static_cast<size_t>(cms.message.size()), before.size() + token.size() + 25);
        }
    }
}

TEST(TimestampSplice, AReservationTooSmallIsRefused)
{
    CmsOutput cms = signedData(100);
    cms.reserved = cms.message.size() + 30;
    try {
        addToSignature(cms, std::vector<unsigned char>(40, 0x30));
        FAIL() << "no error";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "signature buffer not large enough");
    }
}

TEST(SignatureFieldName, HasNoDotAndDiffersFromEveryTakenName)
{
    std::u16string first;
    {
        FixedSeams seams(0, 0, 7);
        first = makeSignatureFieldName(u"Ada.B. Signer", {});
    }
    EXPECT_TRUE(first.starts_with(u"SigAda_B_ Signer")) << std::string(first.begin(), first.end());
    EXPECT_EQ(first.find(u'.'), std::u16string::npos);
    FixedSeams seams(0, 0, 7);
    EXPECT_NE(makeSignatureFieldName(u"Ada.B. Signer", {first}), first);
}

} // namespace
