/*
 * Checks how StreamDict writes itself through TokWriter, with and without a security handler, and
 * how fromParsed takes stream bytes from an InStream; PageDict's construction and /Rotate lookup
 * come last. The two helpers wrap the write path and the parse path, so each test states only its
 * input and the expected bytes. FakeCrypt stands in as the security handler: the expected texts
 * show what it does to strings and stream data, and its filters list records which crypt filter
 * names the writer asked for.
 */
#include "base/ex.h"
#include "base/instream.h"
#include "pdflib/model/pdfobjects.h"
#include "support/fakecrypt.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

using namespace tb;

namespace {

// Serializes one object into a fresh MemBuffer and returns the bytes as text; with a handler,
// TokWriter writes encrypted strings and stream data through it.
std::string writeObject(const PdfObject& o, PdfCrypt* security = nullptr)
{
    MemBuffer b;
    TokWriter w(b, security);
    o.write(w);
    return std::string(b.view());
}

// Parses the bytes that follow a stream dictionary as object 7, taking ownership of the raw
// dictionary. The length is passed apart from the dictionary's /Length, so a row can give a length
// the data does not have.
std::unique_ptr<StreamDict> parsed(const std::string& file, Tok* dictionary, int length, PdfCrypt* security)
{
    InStream in(file.data(), static_cast<int>(file.size()));
    return StreamDict::fromParsed(7, TokPtr(dictionary), in, nullptr, length, security);
}

} // namespace

TEST(StreamDict, WritesPlainAndEmptyStreams)
{
    // The expected /Length 5 is the byte count of "BT ET", not the 0 passed here.
    auto s = StreamDict::fromData(4, "BT ET", 0);
    EXPECT_EQ(writeObject(*s), "<</Length 5 >>\nstream\nBT ET\nendstream\n");
    // A stream built from an object number alone writes an empty dictionary, no /Length and an
    // empty body.
    StreamDict empty(5);
    EXPECT_EQ(writeObject(empty), "<<>>\nstream\n\nendstream\n");
    FakeCrypt crypt;
    // Empty data under a handler is written just as without one, and no crypt filter is looked up.
    EXPECT_EQ(writeObject(empty, &crypt), "<<>>\nstream\n\nendstream\n");
    EXPECT_TRUE(crypt.filters.empty());
}

TEST(StreamDict, EncryptedLengthFollowsTheHandler)
{
    auto s = StreamDict::fromData(4, "abc", 3);
    // The /Title string lets the test see that dictionary strings go through the handler as well
    // as the stream data.
    s->value->add("/Title", TokPtr(str("(t)")));

    // The expected texts show FakeCrypt(2) keeps the byte count, so /Length stays 3, while
    // FakeCrypt(4) puts 16 bytes in front, so /Length is written as 3 + 16 = 19.
    FakeCrypt rc4(2);
    EXPECT_EQ(writeObject(*s, &rc4), "<<\n/Title (T)\n/Length 3 \n>>\nstream\nABC\nendstream\n");

    FakeCrypt aes(4);
    EXPECT_EQ(writeObject(*s, &aes),
              "<<\n/Title (T)\n/Length 19 \n>>\nstream\nIVIVIVIVIVIVIVIVABC\nendstream\n");
    // The encrypted size is used only for the output; the stored /Length token holds the plain
    // size again after writing.
    EXPECT_EQ(s->value->get("/Length")->intValue, 3); // back to the plain size
    EXPECT_EQ(written(s->value->get("/Length")), "3 ");

    // A /Length held in another object is written direct while the stored size differs.
    auto indirect = StreamDict::fromData(4, "abc", 3);
    indirect->setLength(3);
    Tok* len = indirect->value->get("/Length");
    // The /Length token is turned in place into a reference to object 12 by changing its kind and
    // number.
    len->kind = TokRef;
    len->intValue = 12;
    // Under FakeCrypt(4) the written size (19) differs from the stored one (3), so the output
    // carries 19 directly while the dictionary keeps the same reference token unchanged.
    EXPECT_EQ(writeObject(*indirect, &aes), "<</Length 19 >>\nstream\nIVIVIVIVIVIVIVIVABC\nendstream\n");
    EXPECT_EQ(indirect->value->get("/Length"), len);
    EXPECT_EQ(written(len), "12 0 R ");
    // Under FakeCrypt(2) the sizes agree, so the reference itself is written.
    EXPECT_EQ(writeObject(*indirect, &rc4), "<</Length 12 0 R >>\nstream\nABC\nendstream\n");
}

TEST(StreamDict, MetadataAndOwnCryptFilter)
{
    auto meta = StreamDict::fromData(4, "xmp", 3);
    meta->isMetadata = true;
    // With false as the second argument, the plain output shows a metadata stream is written
    // unencrypted: 3 bytes, no 16-byte prefix.
    FakeCrypt clearMeta(4, false);
    EXPECT_EQ(writeObject(*meta, &clearMeta), "<</Length 3 >>\nstream\nxmp\nendstream\n");

    auto own = StreamDict::fromData(4, "abc", 3);
    // A /Crypt filter whose /DecodeParms names /StdCF makes the writer ask the handler for that
    // filter by name.
    own->value->add("/DecodeParms", TokPtr(dict({{"/Name", name("/StdCF")}})));
    own->value->add("/Filter", TokPtr(array({name("/Crypt")})));
    FakeCrypt crypt(2);
    // Only the recorded filter lookup matters here, so the written text is not checked.
    writeObject(*own, &crypt);
    ASSERT_EQ(crypt.filters.size(), 1u);
    EXPECT_EQ(crypt.filters[0], "/StdCF");
}

TEST(StreamDict, FromParsed)
{
    struct Row {
        const char* what;
        std::string file;
        int length;
        std::string bytes;
    };
    // The stream data begins after CR LF, LF or a lone CR; a length past the input is cut to the
    // bytes there, and a zero or negative length gives no bytes.
    const Row rows[] = {
        {"CR LF after the keyword", "\r\nabcdef", 3, "abc"},
        {"LF", "\nabc", 3, "abc"},
        {"lone CR", "\rabc", 3, "abc"},
        {"length past the end is cut", "\nab", 100, "ab"},
        {"no length", "\nab", 0, ""},
        {"negative length", "\nab", -5, ""},
    };
    for (const auto& r : rows) {
        auto s = parsed(r.file, dict({{"/Length", num(r.length)}}), r.length, nullptr);
        EXPECT_EQ(std::string(s->bytes.view()), r.bytes) << r.what;
    }

    // Decrypted (here: shorter by the 16-byte block) with /Length set to the plain size.
    FakeCrypt aes(4);
    // Object 7 matches the number that parsed() passes, so the handler works for the same object.
    aes.setObject(7);
    // The 19 bytes decrypt to 3, and /Length is rewritten to that plain size.
    auto s = parsed("\nIVIVIVIVIVIVIVIVABC", dict({{"/Length", num(19)}}), 19, &aes);
    EXPECT_EQ(std::string(s->bytes.view()), "abc");
    EXPECT_EQ(s->value->get("/Length")->intValue, 3);

    // Cross-reference streams and clear metadata pass as they are.
    auto x = parsed("\nIVIVIVIVIVIVIVIVABC", dict({{"/Type", name("/XRef")}}), 19, &aes);
    // /Type /XRef marks a cross-reference stream, and all 19 bytes stay as read.
    EXPECT_TRUE(x->isXRefStream);
    EXPECT_EQ(x->bytes.size(), 19);
    FakeCrypt clearMeta(4, false);
    // A /Metadata stream under a handler that leaves metadata clear is marked and kept as read.
    auto m = parsed("\nXMP", dict({{"/Type", name("/Metadata")}}), 3, &clearMeta);
    EXPECT_TRUE(m->isMetadata);
    EXPECT_EQ(std::string(m->bytes.view()), "XMP");
}

TEST(StreamDict, SetLengthDropsAReference)
{
    PdfObjects table;
    auto s = std::make_unique<StreamDict>(4);
    // /Length starts as a reference to object 9 and is registered in the stream's reference list.
    s->value->add("/Length", Tok::newRef(9));
    s->references = std::make_unique<TokVector>();
    s->references->collectReferences(s->value.get());
    // Making the length direct also takes the reference out of the list, leaving it empty.
    s->setLength(12);
    EXPECT_EQ(s->references->count(), 0);
    EXPECT_EQ(written(s->value.get()), "<</Length 12 >>\n");
}

TEST(PageDict, NewPageAndRotate)
{
    PdfObjects table;
    // Object 5 with parent 2 and a 612 by 792 media box; an empty /Contents array and /Type /Page
    // are added.
    PageDict page(5, 2, 612, 792);
    EXPECT_EQ(writeObject(page), "<<\n/Contents []\n/MediaBox [0 0 612 792 ]\n/Parent 2 0 R \n/Type /Page \n>>\n");
    // The contents member points at the same token as the dictionary's /Contents entry.
    EXPECT_EQ(page.contents, page.value->get("/Contents"));

    // Object 9 holds the integer 270, so a /Rotate reference to it resolves through the table.
    table.put(9, std::make_unique<PdfObject>(9, Tok::newInteger(270)));
    auto rotated = PageDict::fromObject(&table, 6, TokPtr(dict({{"/Rotate", ref(9)}})), nullptr);
    EXPECT_EQ(rotated->readRotate(), 270);
    // Object 10 is not in the table, so resolving /Rotate throws.
    auto broken = PageDict::fromObject(&table, 7, TokPtr(dict({{"/Rotate", ref(10)}})), nullptr);
    EXPECT_THROW(broken->readRotate(), Ex);
    // A /Rotate that is not a number reads as 0.
    auto plain = PageDict::fromObject(&table, 8, TokPtr(dict({{"/Rotate", name("/x")}})), nullptr);
    EXPECT_EQ(plain->readRotate(), 0);
}
