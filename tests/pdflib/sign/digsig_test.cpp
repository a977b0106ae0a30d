// The pending signature's parts on their own: the registry's size cache and the estimate it makes,
// the digest named by "hashAlgo", and the placeholder search over written bytes.
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/digsig.h"
#include "pdflib/sign/sigannot.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/sizecache.h"
#include "platform/process/testfolder.h"
#include "platform/registry/regkey.h"
#include "support/exmessage.h"
#include "pdflib/model/pdfstring.h"

#include <gtest/gtest.h>

namespace {

// Writes a REG_SZ value under the application's key. The byte count covers the terminating NUL at
// two bytes per UTF-16 unit: "sha1" gives (4 + 1) * 2 = 10 bytes.
void setValue(const char16_t* name, const std::u16string& value)
{
    const RegKey key(u"Software\\Ravenquill\\", KEY_READ | KEY_SET_VALUE);
    RegSetValueExW(key.key(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
}

std::u16string registryText()
{
    return RegKey(u"Software\\Ravenquill\\", KEY_READ).readString(u"certSizeCache", u"<none>");
}

// The in-memory size cache is cleared before and after each test, so a size cached by one test
// cannot change what the next one reads.
class PendingSignature : public ::testing::Test {
protected:
    void SetUp() override { clearCertSizeCacheMemory(); }
    void TearDown() override { clearCertSizeCacheMemory(); }
    TestFolder root;
};

TEST_F(PendingSignature, SizeCacheReadsPairsAndOnlyGrows)
{
    setValue(u"certSizeCache", u"AB12-1;5000;;http://tsa/ x;7000;AB12-1;5200;odd");
    EXPECT_EQ(cachedSignatureSize(u"AB12-1"), 5200) << "a later pair overwrites";
    EXPECT_EQ(cachedSignatureSize(u"http://tsa/ x"), 7000);
    EXPECT_EQ(cachedSignatureSize(u"odd"), -1) << "an odd last field is no key";

    // 5100 is not above the cached 5200, so the stored text stays byte for byte the same, with its
    // empty field, duplicate key and unpaired field.
    saveCertSizeCache(u"AB12-1", 5100);
    EXPECT_EQ(registryText(), u"AB12-1;5000;;http://tsa/ x;7000;AB12-1;5200;odd") << "a smaller size writes nothing";
    // A larger size rewrites the whole value from the in-memory pairs. Each key appears once and
    // is followed by ';'. The duplicate, the empty field and "odd" are gone.
    saveCertSizeCache(u"AB12-1", 6000);
    EXPECT_EQ(registryText(), u"AB12-1;6000;http://tsa/ x;7000;");

    // Only the registry value goes. The process still answers from memory, which is why the
    // fixture clears that copy itself.
    deleteCertSizeRegistryValues();
    EXPECT_EQ(registryText(), u"<none>");
    EXPECT_EQ(cachedSignatureSize(u"AB12-1"), 6000) << "the process keeps its copy";
}

TEST_F(PendingSignature, HashAlgoSelectsTheDigest)
{
    // Any case of "sha256" selects SHA-256. Every other text, including "sha-256" and the empty
    // string, falls back to SHA-1.
    const struct {
        const char16_t* value;
        const char* oid;
    } rows[] = {
        {u"sha256", kOidSha256}, {u"SHA256", kOidSha256}, {u"Sha256", kOidSha256},
        {u"sha-256", kOidSha1},  {u"sha1", kOidSha1},     {u"", kOidSha1},
    };
    for (const auto& r : rows) {
        setValue(u"hashAlgo", r.value);
        // A fresh Signature picks up the "hashAlgo" value written just above, so each row builds
        // its own.
        EXPECT_EQ(Signature().hashOid, r.oid) << toNarrow(r.value);
    }
}

// The estimate with time stamps: the first signature with a server list reserves 10000 + 200 bytes
// for the reply, later ones the reply's cached length + 200.
TEST_F(PendingSignature, TimestampReserveComesFromTheCacheAfterTheFirstReply)
{
    int asked = 0;
    // The stub counts its calls and reports a reply length of 4321 bytes.
    const TimestampFetcher previous = setTimestampFetcher(
        [&asked](const unsigned char*, const std::string&, std::vector<unsigned char>&, int& length) {
            ++asked;
            length = 4321;
        });
    // This server list has no cached length yet, so the estimate is 10000, while the reply's
    // length is stored. The second call takes 4321 from the cache without asking again, so asked
    // stays 1.
    EXPECT_EQ(getDummyTimestampSize("http://a/ http://b/"), 10000);
    EXPECT_EQ(getDummyTimestampSize("http://a/ http://b/"), 4321);
    EXPECT_EQ(asked, 1);
    // A server list not seen before, with a fetcher that throws: the estimate falls back to 10000
    // and the exception does not escape.
    setTimestampFetcher([](const unsigned char*, const std::string&, std::vector<unsigned char>&, int&) {
        throw Ex("timestampprotocol", 1, "down");
    });
    EXPECT_EQ(getDummyTimestampSize("http://down/"), 10000) << "a failing server is no error";
    // Puts back the fetcher that was in place before, so later tests are not left with the
    // throwing stub.
    setTimestampFetcher(previous);
}

// The placeholders are found in the written bytes after the signature object, the byte range keeps
// its 35 characters, and offsets outside the bytes are refused.
TEST_F(PendingSignature, PlaceholdersAreFoundAndTheByteRangeKeepsItsLength)
{
    struct Server : SigServerInterface {
        // The three bytes "sig" are 73 69 67 in hex. This is why /Contents is expected to begin
        // "<736967" followed by a zero digit of padding.
        void signHash(const std::string&, Signature&, MemBuffer& out) override { out.write("sig"); }
    };
    Pdf pdf;
    ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0));
    auto signature = std::make_unique<Signature>();
    signature->remote = true;
    signature->server = new Server;
    std::unique_ptr<DigSig> digSig = DigSig::prepare(*pdf.document(), std::make_unique<SignatureRequest>(),
                                                     std::move(signature), nullptr, nullptr, false);
    // The placeholder below holds 54000 hex digits, two for each of the 27000 estimated bytes.
    ASSERT_EQ(digSig->estimatedSize(), 27000);

    // With "%PDF-1.4\n" (9), "7 0 obj\n" (8), "<<\n" (3) and "/Contents <" (11), head is 31
    // characters long, so the '<' sits at offset 30. The 33 blanks plus both brackets make the
    // 35-character /ByteRange slot.
    const std::string head = "%PDF-1.4\n7 0 obj\n<<\n/Contents <";
    const std::string bytes = head + std::string(54000, '0') + ">\n/ByteRange [" + std::string(33, ' ') +
                              "]\n>>\nendobj\ntrailer\n";
    MemBuffer buffer;
    buffer.write(bytes);
    // Offsets 0 and one past the end are refused. 9 is the first byte after "%PDF-1.4\n", where "7
    // 0 obj" starts.
    for (const int offset : {0, static_cast<int>(bytes.size())}) {
        EXPECT_EQ(messageOf([&] { digSig->finish(buffer, offset); }), "invalid offset") << offset;
    }
    digSig->finish(buffer, 9);
    const std::string patched(buffer.view());
    const size_t range = patched.find("/ByteRange [");
    // The first range runs from 0 for head.size() - 1 bytes, up to the '<'. The second starts
    // after the '>' at head.size() + 54000, so at 31 + 54001 = 54032, and runs to the end.
    const std::string expected = "[0 " + std::to_string(head.size() - 1) + " " +
                                 std::to_string(head.size() + 54001) + " " +
                                 std::to_string(bytes.size() - head.size() - 54001);
    // "/ByteRange " is 11 characters long, so range + 11 is the '['.
    EXPECT_EQ(patched.substr(range + 11, expected.size()), expected);
    // Patching replaces text in place, so the file keeps its length and the ranges just written
    // stay true.
    EXPECT_EQ(patched.size(), bytes.size());
    EXPECT_EQ(patched.find(']', range) - (range + 11), 34u) << "35 characters with both brackets";
    EXPECT_EQ(patched.substr(head.size() - 1, 8), "<7369670");
    EXPECT_TRUE(digSig->signatureWritten());

    // The bracketed hex text must be shorter than the placeholder's digits: 26998 bytes fit the
    // 54000 digits, 26999 (exactly 54000 characters with the brackets) do not.
    for (const int size : {26998, 26999}) {
        struct Sized : SigServerInterface {
            int size;
            explicit Sized(int n) : size(n) {}
            void signHash(const std::string&, Signature&, MemBuffer& out) override
            {
                out.write(std::string(static_cast<size_t>(size), 'x'));
            }
        };
        Pdf other;
        ASSERT_TRUE(other.addPage(612, 792, nullptr, 0));
        auto sized = std::make_unique<Signature>();
        sized->remote = true;
        sized->server = new Sized(size);
        auto pending = DigSig::prepare(*other.document(), std::make_unique<SignatureRequest>(), std::move(sized),
                                       nullptr, nullptr, false);
        MemBuffer copy;
        copy.write(bytes);
        // messageOf yields "<no error>" when the call does not throw, as the smaller size expects.
        EXPECT_EQ(messageOf([&] { pending->finish(copy, 9); }),
                  size == 26998 ? "<no error>"
                                : "Ooops! - signature too large for estimated size. Please exit Ravenquill and run it "
                                  "again.")
            << size;
    }

    MemBuffer missing;
    // This signature object has a /ByteRange but no /Contents, so the placeholder search fails
    // with that message.
    missing.write("%PDF-1.4\n7 0 obj\n<< /ByteRange [ ] >>\n");
    EXPECT_EQ(messageOf([&] { digSig->finish(missing, 9); }), "/Contents not found");
}

// The widget of an invisible signature: on the requested page (clamped), placed by the rectangle or
// a position keyword, with /Rect, /T, /V and /P and no appearance.
TEST_F(PendingSignature, WidgetGoesToTheRequestedPageAndPlace)
{
    // Pages are counted from 1, and 0 also means the first page: page 2 is index 1. Anything past
    // the end, and -1, lands on the last of the three pages.
    const struct {
        const char* what;
        int page;
        const char16_t* position;
        int expectedPage; // 0-based
        double left, bottom;
    } rows[] = {
        {"page 0 is the first", 0, u"", 0, 10, 20},
        {"past the end is the last", 99, u"", 2, 10, 20},
        {"-1 is the last", -1, u"", 2, 10, 20},
        {"keyword in any case", 2, u"CenterTop", 1, (612 - 100) / 2.0, 792 - 50},
        {"unknown keyword: lower left", 1, u"middle", 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Pdf pdf;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0));
        PdfMem& doc = *pdf.document();
        SignatureRequest request;
        request.page = r.page;
        request.position = r.position;
        request.x1 = 10, request.y1 = 20;
        // With a keyword, x2 and y2 (100, 50) act as width and height. CenterTop gives left (612 -
        // 100) / 2 = 256 and bottom 792 - 50 = 742. Without a keyword, /Rect starts at x1, y1 =
        // 10, 20.
        request.x2 = r.position[0] ? 100 : 110, request.y2 = r.position[0] ? 50 : 70;
        // 77 is the object number of the signature value, which the widget must carry as /V.
        const int widget = SigAnnot::build(doc, 77, request, nullptr);
        const Tok* w = doc.objects.getValue(widget);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(doc.objects.getRefNumber(widget, "/P"), doc.pageList[r.expectedPage]->objectNumber);
        EXPECT_EQ(doc.objects.getRefNumber(widget, "/V"), 77);
        EXPECT_EQ(w->get("/AP"), nullptr);
        // The field name is expected to begin with "SigserverSig".
        EXPECT_TRUE(PdfString::toWide(w->get("/T")->textView()).starts_with(u"SigserverSig"));
        Vector<double> rect;
        ASSERT_TRUE(doc.objects.readNumberArray(w, "/Rect", rect));
        ASSERT_EQ(rect.count(), 4);
        EXPECT_DOUBLE_EQ(rect[0], r.left);
        EXPECT_DOUBLE_EQ(rect[1], r.bottom);
        const Tok* annots = doc.pageList[r.expectedPage]->value->get("/Annots");
        ASSERT_TRUE(annots && annots->kind == TokArray);
        // The widget is appended to the page's /Annots, so it is the last entry.
        EXPECT_EQ(annots->item(annots->count() - 1)->intValue, widget);
    }
}

} // namespace
