// The decode chain: filter names and keys, parameters by position, the /Crypt and JBIG2 stages, the
// hooks, and the budget that stops decompression bombs.
#include "base/ex.h"
#include "filtertest.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/pdfobjects.h"
#include "support/fakecrypt.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>


using ft::makeStream;
using namespace tb;

namespace {

struct Decoded {
    bool ok = false;
    std::string bytes;
};

Decoded decode(StreamDict& s, const DecodeContext* document = nullptr)
{
    MemBuffer out;
    Decoded d;
    d.ok = decodeStream(s, out, document);
    d.bytes = std::string(out.view());
    return d;
}

} // namespace

TEST(DecodeChain, WithoutFilterTheTargetBorrowsTheStreamBytes)
{
    for (const char* dictionary : {"<< /Length 3 >>", "<< /Filter [] >>", "<< /F (external.dat) >>"}) {
        SCOPED_TRACE(dictionary);
        auto s = makeStream(dictionary, "abc");
        MemBuffer out;
        ASSERT_TRUE(decodeStream(*s, out, nullptr));
        EXPECT_EQ(out.data(), s->bytes.data());
        EXPECT_FALSE(out.ownsData());
    }
}

TEST(DecodeChain, AbbreviatedKeysAndNames)
{
    // /F and /DP stand for /Filter and /DecodeParms when those are absent.
    auto s = makeStream("<< /F [/AHx /AHx] /DP [null null] >>", "3431 3432 3E>");
    EXPECT_EQ(decode(*s).bytes, "AB");
    EXPECT_EQ(filterKind("/A85"), FilterKind::Ascii85);
    EXPECT_EQ(filterKind("/CCF"), FilterKind::CcittFax);
    EXPECT_EQ(filterKind("/JPX"), FilterKind::Jpx);
    EXPECT_EQ(filterKind("/Flate"), FilterKind::Unknown);
}

TEST(DecodeChain, StagesWithoutADecoderFailWithTheirNameTraced)
{
    const struct {
        const char* dictionary;
        const char* traced;
    } rows[] = {
        {"<< /Filter /CCITTFaxDecode >>", "/CCITTFaxDecode"},
        {"<< /Filter [/AHx /CCF] >>", "/CCF"},
        {"<< /Filter /RunLengthDecode >>", "/RunLengthDecode"}, // not supported
        {"<< /Filter /flatedecode >>", "/flatedecode"},         // names compare exactly
        {"<< /Filter [/AHx 12] >>", "?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dictionary);
        ft::TraceCapture trace;
        auto s = makeStream(row.dictionary, "41>");
        EXPECT_FALSE(decode(*s).ok);
        EXPECT_NE(trace.all().find(std::string("Failed decode for filter:") + row.traced + "\n"), std::string::npos)
            << trace.all();
    }
}

TEST(DecodeChain, ImageHooksThrow)
{
    auto jpx = makeStream("<< /Filter /JPXDecode >>", "data");
    try {
        decode(*jpx);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.getMessage(), "[ravenhost:26] unsupported jpeg2000Decode decoder\n");
    }
    auto jbig2 = makeStream("<< /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 7 0 R >> >>", "data");
    try {
        decode(*jbig2); // without a document the globals are not looked up
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.getMessage(), "[ravenhost:19] unsupported jbig2 decoder\n");
    }
}

TEST(DecodeChain, Jbig2GlobalsAreCheckedAndDecodedFirst)
{
    PdfObjects table;
    table.put(3, makeStream("<< /Filter /Bogus >>", "x", 3));                            // fails to decode
    table.put(4, makeStream("<< /Filter /AHx >>", "41>", 4));                            // decodes
    table.put(5, std::make_unique<PdfObject>(5, Tok::newInteger(1)));                    // not a stream
    table.put(6, makeStream("<< /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 6 0 R >> >>", "x", 6));
    DecodeContext document{&table, nullptr, {}};

    auto withGlobals = [&](const char* parms) {
        return makeStream(std::string("<< /Filter /JBIG2Decode /DecodeParms ") + parms + " >>", "data");
    };
    EXPECT_FALSE(decode(*withGlobals("<< /JBIG2Globals 3 0 R >>"), &document).ok);
    EXPECT_FALSE(decode(*withGlobals("<< /JBIG2Globals 12 >>"), &document).ok);  // must be a reference
    EXPECT_FALSE(decode(*withGlobals("42"), &document).ok);                       // parameters not a dictionary
    EXPECT_THROW(decode(*withGlobals("<< /JBIG2Globals 4 0 R >>"), &document), Ex); // the hook, after the globals
    try {
        decode(*withGlobals("<< /JBIG2Globals 5 0 R >>"), &document);
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "expected stream object");
    }
    // Globals that are themselves JBIG2 with globals (here: their own) end instead of recursing.
    EXPECT_FALSE(decode(*withGlobals("<< /JBIG2Globals 6 0 R >>"), &document).ok);
}

TEST(DecodeChain, ParametersComeByPositionOrThroughReferences)
{
    // Rows of four bytes, each with PNG type 2 (Up): 1 2 3 4, then one more each.
    const std::string png("\2\1\2\3\4\2\1\1\1\1", 10);
    const std::string plain("\1\2\3\4\2\3\4\5", 8);
    const std::string flate = ft::storedFlate(png);

    PdfObjects table;
    table.put(5, std::make_unique<PdfObject>(5, own(dict({{"/Predictor", num(12)}, {"/Columns", num(4)}}))));
    table.put(6, std::make_unique<PdfObject>(6, own(array({new Tok(TokNull), ref(5)}))));
    DecodeContext document{&table, nullptr, {}};

    const struct {
        const char* dictionary;
        std::string stored;
    } rows[] = {
        {"<< /Filter [/FlateDecode] /DecodeParms [5 0 R] >>", flate},
        {"<< /Filter /FlateDecode /DecodeParms 5 0 R >>", flate},
        {"<< /Filter [/AHx /FlateDecode] /DecodeParms 6 0 R >>", ft::hex(flate) + ">"},
        // One dictionary for several filters is malformed; the predictor still reaches Flate.
        {"<< /Filter [/AHx /Fl] /DecodeParms << /Predictor 12 /Columns 4 >> >>", ft::hex(flate) + ">"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dictionary);
        auto s = makeStream(row.dictionary, row.stored);
        EXPECT_EQ(decode(*s, &document).bytes, plain);
    }
    // The parameters of the other position do not apply; without the document a reference cannot be
    // resolved. Both mean no predictor.
    auto other = makeStream("<< /Filter [/Fl /AHx] /DecodeParms [null << /Predictor 12 /Columns 4 >>] >>",
                            ft::storedFlate(ft::hex(png) + ">"));
    EXPECT_EQ(decode(*other).bytes, png);
    auto unresolved = makeStream("<< /Filter /FlateDecode /DecodeParms 5 0 R >>", flate);
    EXPECT_EQ(decode(*unresolved).bytes, png);
}

TEST(DecodeChain, CryptStageDecryptsThroughTheDocumentsHandler)
{
    // FakeCrypt decrypts by XOR with 0x20: "ABC" <-> "abc".
    auto named = makeStream("<< /Filter [/Crypt /AHx] /DecodeParms [<< /Name /StdCF >> null] /Length 7 >>",
                            std::string("\x14\x11\x14\x12\x00\x00\x1e", 7), 9); // "4142  >" XOR 0x20
    EXPECT_FALSE(decode(*named).ok); // no document
    DecodeContext noHandler;
    EXPECT_FALSE(decode(*named, &noHandler).ok);

    FakeCrypt crypt;
    DecodeContext document{nullptr, &crypt, {}};
    EXPECT_EQ(decode(*named, &document).bytes, "AB");
    EXPECT_EQ(crypt.objectNumber(), 9);
    // Decoding reads the stream; its dictionary keeps describing the stored bytes.
    EXPECT_EQ(named->value->get("/Length")->intValue, 7);

    // Without /Name the filter is /Identity (ISO 32000-1 Table 14); a parameters array given at
    // another position is searched for the first /Name.
    auto unnamed = makeStream("<< /Filter /Crypt >>", "ABC");
    EXPECT_EQ(decode(*unnamed, &document).bytes, "abc");
    auto appended = makeStream("<< /Filter [/Crypt /AHx] /DecodeParms [null << /Name /EFF >>] >>", "\x14\x11\x1e");
    EXPECT_EQ(decode(*appended, &document).bytes, "A");
    EXPECT_EQ(crypt.filters, (std::vector<std::string>{"/StdCF", "/Identity", "/EFF"}));

    // Metadata the handler leaves in clear passes unchanged.
    FakeCrypt clearMetadata(4, false);
    DecodeContext metadataDocument{nullptr, &clearMetadata, {}};
    auto metadata = makeStream("<< /Type /Metadata /Filter /Crypt >>", "ABC");
    metadata->isMetadata = true;
    EXPECT_EQ(decode(*metadata, &metadataDocument).bytes, "ABC");
    EXPECT_TRUE(clearMetadata.filters.empty());
}

TEST(DecodeChain, BudgetFollowsTheLimitAndTheRatio)
{
    InputLimits limits;
    DecodeBudget b = decodeBudget(100, limits);
    EXPECT_EQ(b.maxOutput, InputLimits{}.decodeRatioFloor); // small streams get the floor
    EXPECT_STREQ(b.limitName, "maxDecodeRatio");
    b = decodeBudget(100'000, limits);
    EXPECT_EQ(b.maxOutput, 100'000 * InputLimits{}.maxDecodeRatio);
    b = decodeBudget(10'000'000, limits);
    EXPECT_EQ(b.maxOutput, limits.maxDecodedSize);
    EXPECT_STREQ(b.limitName, "maxDecodedSize");
    limits.maxDecodedSize = 1000;
    EXPECT_EQ(decodeBudget(100, limits).maxOutput, 1000);
}

TEST(DecodeChain, BombsEndQuicklyWithAFailureNamingTheLimit)
{
    {
        // 256 MiB of zeros, deflated twice, in a few hundred bytes: held to the ratio budget.
        ft::TraceCapture trace;
        auto nested = makeStream("<< /Filter [/FlateDecode /FlateDecode] >>", ft::fixture("bomb_flate_nested.bin"));
        EXPECT_FALSE(decode(*nested).ok);
        EXPECT_NE(trace.all().find("exceeds the limit maxDecodeRatio"), std::string::npos) << trace.all();
    }
    {
        // 4 MiB of zeros in LZW, against a document limit of 1 MiB.
        ft::TraceCapture trace;
        DecodeContext document;
        document.limits.maxDecodedSize = 1 << 20;
        auto lzw = makeStream("<< /Filter /LZWDecode >>", ft::fixture("bomb_lzw_zeros.bin"));
        EXPECT_FALSE(decode(*lzw, &document).ok);
        EXPECT_NE(trace.all().find("exceeds the limit maxDecodedSize (1048576 bytes)"), std::string::npos);
        document.limits.maxDecodedSize = 4 << 20;
        EXPECT_EQ(decode(*lzw, &document).bytes, std::string(4 << 20, '\0'));
    }
    {
        // Rows of 100 MB for a few bytes of data.
        auto rows = makeStream("<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 100000000 >> >>",
                               ft::storedFlate(std::string("\2abc", 4)));
        EXPECT_FALSE(decode(*rows).ok);
    }
}

TEST(DecodeChain, ADocumentsDecodesShareOneTotalBudget)
{
    // Each decode of the 4 MiB LZW bomb fits the stream caps; two of them do not fit a total of 6 MiB.
    DecodeTally tally;
    DecodeContext document;
    document.tally = &tally;
    document.limits.maxTotalDecodedSize = 6 << 20;
    auto lzw = makeStream("<< /Filter /LZWDecode >>", ft::fixture("bomb_lzw_zeros.bin"));
    EXPECT_EQ(decode(*lzw, &document).bytes.size(), size_t{4} << 20);
    EXPECT_EQ(tally.used(), 4 << 20);

    // Bytes a stream holds in clear are not decoded: they cost nothing.
    auto plain = makeStream("<< >>", "abc");
    EXPECT_EQ(decode(*plain, &document).bytes, "abc");
    EXPECT_EQ(tally.used(), 4 << 20);

    // The second decode stops at the total, with an error rather than a failed stream: nothing more
    // of this document may be decoded.
    std::string message;
    try {
        decode(*lzw, &document);
    } catch (const Ex& e) {
        message = e.message();
    }
    EXPECT_NE(message.find("exceeds the limit maxTotalDecodedSize (6291456 bytes)"), std::string::npos) << message;
    EXPECT_LE(tally.used(), 6 << 20);

    // Every stage's output counts: "4142>" from the first hex stage, "AB" from the second.
    DecodeTally second;
    document.tally = &second;
    auto twice = makeStream("<< /Filter [/AHx /AHx] >>", "343134323E>");
    EXPECT_EQ(decode(*twice, &document).bytes, "AB");
    EXPECT_EQ(second.used(), 7);
}
