// The standard security handler on its own: the dictionaries it writes and reads, the password
// checks, strings and streams under RC4 and AES, the crypt filter rules, and hostile dictionaries.
#include "base/diag.h"
#include "base/ex.h"
#include "base/instream.h"
#include "base/membuffer.h"
#include "base/seams.h"
#include "pdflib/model/pdfobject.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/parse/opcodes.h"
#include "pdflib/parse/tokparser.h"
#include "pdflib/security/standardcrypt.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kId = "0123456789abcdef";

TokPtr parse(std::string_view text)
{
    InStream in(text.data(), static_cast<int>(text.size()));
    OpCodes opCodes;
    TokParser parser;
    parser.bind(&opCodes, &in);
    while (parser.nextToken()) {
    }
    TokPtr value(parser.stack().pop());
    value->ownText();
    return value;
}

// The written dictionary on one line, its /O and /U strings shown as "<...>".
std::string shape(const Tok* dict)
{
    std::string text = std::regex_replace(tb::written(dict), std::regex("<[0-9a-f]{64}>"), "<...>");
    text = std::regex_replace(text, std::regex("\\s+"), " ");
    return text;
}

std::unique_ptr<StandardPdfCrypt> readBack(StandardPdfCrypt& writer, std::string_view id = kId)
{
    TokPtr dict = writer.writeEncryptDict();
    return StandardPdfCrypt::readEncryptDict(dict.get(), id, nullptr);
}

std::unique_ptr<StandardPdfCrypt> newHandler(int keyLength, const char16_t* algorithm, const char16_t* user = u"user",
                                             const char16_t* owner = u"owner", int permissions = -4)
{
    return std::make_unique<StandardPdfCrypt>(user, owner, permissions, keyLength, algorithm,
                                              reinterpret_cast<const unsigned char*>(kId.data()),
                                              static_cast<int>(kId.size()));
}

std::string message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Ex& e) {
        return e.getMessage();
    }
    return "";
}

std::string decryptStream(PdfCrypt& h, std::string_view data, const char* filter = nullptr)
{
    MemBuffer out;
    h.decryptStream(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), filter, out);
    return std::string(out.view());
}

std::string encryptStream(PdfCrypt& h, std::string_view data, const char* filter = nullptr)
{
    MemBuffer out;
    h.encryptStream(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), filter, out);
    return std::string(out.view());
}

std::string encryptString(PdfCrypt& h, std::string_view token)
{
    MemBuffer out;
    h.encryptString(token, out);
    return std::string(out.view());
}

TEST(StandardPdfCrypt, NewEncryptionWritesTheDictionaryOfItsAlgorithm)
{
    struct Case {
        int keyLength;
        const char16_t* algorithm;
        const char* dictionary; // "" when the constructor refuses
    };
    const Case cases[] = {
        {5, u"rc4", "<< /Filter /Standard /V 1 /R 2 /O <...> /U <...> /P -4 >> "},
        {16, u"RC4", "<< /Filter /Standard /V 2 /R 3 /Length 128 /O <...> /U <...> /P -4 >> "},
        {16, u"aes",
         "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF <</StdCF << /Length 16 /AuthEvent /DocOpen /CFM /AESV2 "
         ">> >> /StrF /StdCF /StmF /StdCF /O <...> /U <...> /P -4 >> "},
        {5, u"aes", ""},
        {7, u"rc4", ""},
        {16, u"des", ""},
        {16, u"", ""},
    };
    for (const Case& c : cases) {
        if (!*c.dictionary) {
            EXPECT_EQ(message([&] { newHandler(c.keyLength, c.algorithm); }),
                      "[pdfcrypt:839] Unsupported constructor encryption algorithm\n");
            continue;
        }
        auto h = newHandler(c.keyLength, c.algorithm);
        TokPtr dict = h->writeEncryptDict();
        EXPECT_EQ(shape(dict.get()), c.dictionary);
        EXPECT_EQ(h->documentId(), kId);
        // What the handler wrote reads back into the same handler.
        auto back = readBack(*h);
        EXPECT_EQ(back->version(), h->version());
        EXPECT_EQ(back->keyLength(), h->keyLength());
        EXPECT_EQ(back->ownerEntry(), h->ownerEntry());
        EXPECT_EQ(back->userEntry(), h->userEntry());
        EXPECT_EQ(shape(back->writeEncryptDict().get()), c.dictionary);
    }
    // Without an identifier a new 16-byte one is made, different each time.
    StandardPdfCrypt a(u"u", u"o", -4, 16, u"rc4"), b(u"u", u"o", -4, 16, u"rc4");
    EXPECT_EQ(a.documentId().size(), 16u);
    EXPECT_NE(a.documentId(), b.documentId());
}

TEST(StandardPdfCrypt, UserPasswordCheck)
{
    for (auto [keyLength, algorithm] : {std::pair{5, u"rc4"}, {16, u"rc4"}, {16, u"aes"}}) {
        auto writer = newHandler(keyLength, algorithm);
        auto reader = readBack(*writer);
        EXPECT_FALSE(reader->authenticateEmptyPassword());
        // The owner password is no user password: owner rights are the caller's business.
        EXPECT_FALSE(reader->authenticateUserPassword("owner"));
        const std::string before(reader->fileKey());
        EXPECT_FALSE(reader->authenticateUserPassword("wrong"));
        EXPECT_EQ(reader->fileKey(), before) << "a failed try changed the file key";
        EXPECT_TRUE(reader->authenticateUserPassword("user"));
        EXPECT_EQ(reader->fileKey(), writer->fileKey());
        EXPECT_EQ(reader->fileKey().size(), static_cast<size_t>(keyLength));
        // A later wrong password keeps the right key.
        EXPECT_FALSE(reader->authenticateUserPassword("user "));
        EXPECT_EQ(reader->fileKey(), writer->fileKey());
    }
    // Keys are made with the document identifier: without it the password is wrong (and nothing
    // worse happens).
    EXPECT_FALSE(readBack(*newHandler(16, u"rc4"), "")->authenticateUserPassword("user"));
    // An empty user password opens without a password.
    auto open = newHandler(16, u"rc4", u"", u"owner");
    EXPECT_TRUE(readBack(*open)->authenticateEmptyPassword());

    // Revision 2 compares all 32 bytes of /U; revisions 3 and 4 the first 16.
    for (auto [keyLength, accepted] : {std::pair{5, false}, {16, true}}) {
        auto writer = newHandler(keyLength, u"rc4");
        std::string u(writer->userEntry());
        u[20] = static_cast<char>(u[20] ^ 1);
        const std::string text = std::regex_replace(tb::written(writer->writeEncryptDict().get()),
                                                    std::regex("/U <[0-9a-f]+>"), "/U " + bytesToHexString(u));
        auto reader = StandardPdfCrypt::readEncryptDict(parse(text).get(), kId, nullptr);
        EXPECT_EQ(reader->authenticateUserPassword("user"), accepted) << keyLength;
    }
}

TEST(StandardPdfCrypt, StringsAndStreamsRoundTripUnderTheObjectKey)
{
    std::string data;
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>(i * 7);
    for (auto [keyLength, algorithm] : {std::pair{5, u"rc4"}, {16, u"rc4"}, {16, u"aes"}}) {
        auto writer = newHandler(keyLength, algorithm);
        auto reader = readBack(*writer);
        ASSERT_TRUE(reader->authenticateUserPassword("user"));
        writer->setObject(7, 0);
        reader->setObject(7, 0);

        for (const char* token : {"(Hello \\(world\\))", "<00ff41>", "()", "<>"}) {
            const std::string encrypted = encryptString(*writer, token);
            EXPECT_EQ(encrypted.front(), token[0]) << "the string changed its syntax";
            EXPECT_EQ(PdfString::decode(reader->decryptString(encrypted)), PdfString::decode(token)) << token;
        }
        for (int n : {1, 15, 16, 17, 2000, 2001, 5000}) {
            const std::string plain = data.substr(0, static_cast<size_t>(n));
            const std::string encrypted = encryptStream(*writer, plain);
            EXPECT_NE(encrypted, plain);
            EXPECT_EQ(decryptStream(*reader, encrypted), plain) << n;
        }
        EXPECT_EQ(encryptStream(*writer, ""), "");

        // The key belongs to the object: another number or generation reads something else.
        const std::string encrypted = encryptStream(*writer, data.substr(0, 64));
        for (auto [n, g] : {std::pair{8, 0}, {7, 1}, {7 + (1 << 16), 0}, {7, 1 << 8}}) {
            reader->setObject(n, g);
            std::string other;
            try {
                other = decryptStream(*reader, encrypted);
            } catch (const Ex&) {
                continue; // AES under the wrong key may find no padding at all
            }
            EXPECT_NE(other, data.substr(0, 64)) << n << " " << g;
        }
    }
}

TEST(StandardPdfCrypt, AesLengths)
{
    auto h = newHandler(16, u"aes");
    h->setObject(3, 0);
    // Streams and strings get a 16-byte IV and one to sixteen bytes of padding.
    for (auto [plain, stored] : {std::pair{0, 0}, {1, 32}, {15, 32}, {16, 48}, {17, 48}})
        EXPECT_EQ(encryptStream(*h, std::string(static_cast<size_t>(plain), 'x')).size(), static_cast<size_t>(stored));
    EXPECT_EQ(PdfString::decode(encryptString(*h, "()")).size(), 32u);
    EXPECT_EQ(PdfString::decode(encryptString(*h, "(0123456789abcdef)")).size(), 48u);

    // A string of the IV alone is empty; one shorter than the IV is an error.
    EXPECT_EQ(h->decryptString(bytesToHexString(std::string(16, 'i'))), "<>");
    EXPECT_EQ(message([&] { h->decryptString(bytesToHexString(std::string(15, 'i'))); }),
              "[pdfcrypt:310] Not enough data for AES initialization vector\n");
    EXPECT_EQ(message([&] { decryptStream(*h, std::string(16, 'i')); }),
              "[pdfcrypt:152] Not enough data for AES initialization vector\n");

    // Every encryption has a fresh IV, unless a test fixes the random seam.
    EXPECT_NE(encryptStream(*h, "same"), encryptStream(*h, "same"));
    std::string first;
    {
        FixedSeams fixed(0, 0, 42);
        first = encryptStream(*h, "same");
    }
    FixedSeams fixed(0, 0, 42);
    EXPECT_EQ(encryptStream(*h, "same"), first);
}

TEST(StandardPdfCrypt, AesStreamFailuresAreNeverAnEmptyStream)
{
    auto h = newHandler(16, u"aes");
    h->setObject(3, 0);
    const std::string plain(32, 'p');
    const std::string encrypted = encryptStream(*h, plain);
    ASSERT_EQ(encrypted.size(), 64u);

    // The padding block lost: the decrypted bytes stay, and the channel hears of it.
    std::vector<std::string> lines;
    setDiagSink([&](DiagKind, std::string_view text) { lines.emplace_back(text); });
    EXPECT_EQ(decryptStream(*h, encrypted.substr(0, 48)), plain);
    setDiagSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("AES padding damaged"), std::string::npos);

    // A length that is no whole number of blocks is an error, not an empty stream.
    EXPECT_NE(message([&] { decryptStream(*h, encrypted.substr(0, 50)); }).find("Data size is not a multple"),
              std::string::npos);
    // The same damage in a string keeps the bytes too.
    const std::string token = encryptString(*h, bytesToHexString(plain));
    ASSERT_EQ(token.size(), 2u + 2 * 64);
    lines.clear();
    setDiagSink([&](DiagKind, std::string_view text) { lines.emplace_back(text); });
    EXPECT_EQ(h->decryptString(token.substr(0, 1 + 2 * 48) + ">"), bytesToHexString(plain));
    // A string that is no whole number of blocks keeps its bytes after the IV as they stand (nothing
    // could be decrypted) instead of failing the object, and so the document, that holds it.
    const std::string cipher = PdfString::decode(token);
    EXPECT_EQ(h->decryptString(bytesToHexString(cipher.substr(0, 50))), bytesToHexString(cipher.substr(16, 34)));
    setDiagSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "pdfcrypt: object 3: AES padding damaged in a string, 32 decrypted bytes kept");
    EXPECT_EQ(lines[1], "pdfcrypt: object 3: AES string is no whole number of blocks, 34 bytes kept undecrypted");
}

// A hex string of 32 bytes, as /O and /U are.
const std::string kKey32 = [] {
    std::string s = "<";
    s.append(64, 'a');
    s += '>';
    return s;
}();

std::string v4Dict(const std::string& cf, const std::string& rest = "/StmF /StdCF /StrF /StdCF")
{
    return "<< /Filter /Standard /V 4 /R 4 /CF << " + cf + " >> " + rest + " /O " + kKey32 + " /U " + kKey32 +
        " /P -4 >>";
}

// A /Length that is no whole number of bytes or lies outside every range says nothing about the
// key: the revision's own length holds, as other readers take it.
TEST(StandardPdfCrypt, OddLengthTakesTheRevisionsKeyLength)
{
    const std::string keys = " /O " + kKey32 + " /U " + kKey32 + " /P -4";
    const struct {
        const char* length;
        int revision;
        int keyBytes;
    } rows[] = {
        {"127", 3, 16}, {"41", 2, 5}, {"0", 3, 16}, {"-128", 3, 16}, {"99999999999", 3, 16}, {"/X", 3, 16},
        {"4096", 2, 5}, {"128", 3, 16}, {"40", 2, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        const std::string dictionary = "<< /Filter /Standard /V " + std::to_string(r.revision == 2 ? 1 : 2) +
            " /R " + std::to_string(r.revision) + " /Length " + r.length + keys + " >>";
        const auto handler = StandardPdfCrypt::readEncryptDict(parse(dictionary).get(), kId, nullptr);
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->keyLength(), r.keyBytes);
    }
}

TEST(StandardPdfCrypt, ReadingRefusesWhatItCannotRead)
{
    const std::string keys = " /O " + kKey32 + " /U " + kKey32 + " /P -4";
    struct Case {
        const char* what;
        std::string dictionary;
        const char* message;
    };
    const Case cases[] = {
        {"no dictionary", "5", "[pdfcrypt:876] expected encryption dictionary object"},
        {"other handler", "<< /Filter /Adobe.PubSec /V 1 /R 2" + keys + " >>",
         "[pdfcrypt:881] Encrypted with an unsupported security handler"},
        {"64 bits", "<< /Filter /Standard /V 2 /R 3 /Length 64" + keys + " >>",
         "[pdfcrypt:892] Encrypted with unsuported algo"},
        {"136 bits", "<< /Filter /Standard /V 2 /R 3 /Length 136" + keys + " >>",
         "[pdfcrypt:892] Encrypted with unsuported algo"},
        {"/V 3", "<< /Filter /Standard /V 3 /R 3" + keys + " >>",
         "[pdfcrypt:932] Encrypted with an unsupported algorithm"},
        {"no /V", "<< /Filter /Standard /R 3" + keys + " >>", "[pdfcrypt:932] Encrypted with an unsupported algorithm"},
        {"short /O", "<< /Filter /Standard /V 1 /R 2 /O <0102> /U " + kKey32 + " /P -4 >>",
         "[pdfcrypt:946] Expected keys in encrypted document"},
        {"48-byte /U", "<< /Filter /Standard /V 1 /R 2 /O " + kKey32 + " /U <" + std::string(96, 'b') + "> /P -4 >>",
         "[pdfcrypt:946] Expected keys in encrypted document"},
        {"no keys", "<< /Filter /Standard /V 2 /R 3 >>", "[pdfcrypt:946] Expected keys in encrypted document"},
        {"revision 5", "<< /Filter /Standard /V 2 /R 5" + keys + " >>",
         "[pdfcrypt:477] Unsupported security handler revision"},
        {"/CFM /None", v4Dict("/StdCF << /CFM /None >>"),
         "[pdfcrypt:1093] Unsupported named encryption filter /CFM value"},
        {"/AuthEvent", v4Dict("/StdCF << /CFM /V2 /AuthEvent /Never >>"),
         "[pdfcrypt:1102] Expected named encryption filter /AuthEvent"},
        {"filter not a dictionary", v4Dict("/StdCF 5"), "[pdfcrypt:1082] Expected named encryption filter dictionary"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message([&] { StandardPdfCrypt::readEncryptDict(parse(c.dictionary).get(), kId, nullptr); }),
                  std::string(c.message) + "\n")
            << c.what;
    EXPECT_EQ(message([&] { StandardPdfCrypt::readEncryptDict(nullptr, kId, nullptr); }),
              "[pdfcrypt:876] expected encryption dictionary object\n");
    // Thrown as Ex like every other failure, so that nothing but the open fails.
    const std::string noCf = "<< /Filter /Standard /V 4 /R 4" + keys + " >>";
    EXPECT_NE(message([&] { StandardPdfCrypt::readEncryptDict(parse(noCf).get(), kId, nullptr); })
                  .find("Expected encryption /CF dictionary"),
              std::string::npos);
}

TEST(StandardPdfCrypt, ReadingFillsGapsSoundly)
{
    const std::string keys = " /O " + kKey32 + " /U " + kKey32;
    // No /Length: 40 bits for the RC4 revisions.
    auto rc4 = StandardPdfCrypt::readEncryptDict(parse("<< /Filter /Standard /V 1 /R 2" + keys + " /P -4 >>").get(), "",
                                                 nullptr);
    EXPECT_EQ(rc4->keyLength(), 5);
    EXPECT_TRUE(rc4->encryptMetadata());
    // /P written as its unsigned value is the same flags.
    auto unsignedP = StandardPdfCrypt::readEncryptDict(
        parse("<< /Filter /Standard /V 2 /R 3 /Length 128" + keys + " /P 4294967292 >>").get(), "", nullptr);
    EXPECT_EQ(unsignedP->permissions(), -4);

    // A crypt filter file without a top-level /Length takes its filter's length, in bits or bytes.
    for (const char* length : {"16", "128", ""}) {
        auto h = StandardPdfCrypt::readEncryptDict(
            parse(v4Dict(std::string("/StdCF << /CFM /AESV2 /Length ") + length + " >>") + "").get(), kId, nullptr);
        EXPECT_EQ(h->keyLength(), 16) << length;
    }
    auto metadata = StandardPdfCrypt::readEncryptDict(
        parse(v4Dict("/StdCF << /CFM /V2 /Length 5 >>", "/StmF /StdCF /EncryptMetadata false /EFF /StdCF")).get(), kId,
        nullptr);
    EXPECT_FALSE(metadata->encryptMetadata());
    EXPECT_EQ(metadata->keyLength(), 5);
    EXPECT_STREQ(metadata->getEmbeddedFileFilterName(), "/StdCF");
    EXPECT_EQ(metadata->stringFilter()->name, "/Identity");

    EXPECT_EQ((CryptFilter{"/X", CryptFilter::Rc4, CryptFilter::DocOpen, 0}.keyBytes()), 0);
    for (auto [length, bytes] : {std::pair{5, 5}, {16, 16}, {17, 0}, {39, 0}, {40, 5}, {128, 16}, {-8, 0}})
        EXPECT_EQ((CryptFilter{"/X", CryptFilter::Rc4, CryptFilter::DocOpen, length}.keyBytes()), bytes) << length;
}

TEST(StandardPdfCrypt, CryptFilterRules)
{
    const std::string data = "stream bytes in clear";
    // /StmF and /StrF naming filters that /CF lacks: streams and strings pass unchanged.
    auto missing = StandardPdfCrypt::readEncryptDict(
        parse(v4Dict("/StdCF << /CFM /V2 /Length 16 >>", "/StmF /Missing /StrF /Missing")).get(), kId, nullptr);
    missing->setObject(4, 0);
    EXPECT_EQ(decryptStream(*missing, data), data);
    EXPECT_EQ(encryptStream(*missing, data), data);
    EXPECT_EQ(missing->decryptString("(abc)"), "(abc)");
    EXPECT_EQ(decryptStream(*missing, data, "/Identity"), data);

    // An RC4 filter's /Length in bits and in bytes is the same key. A stream that names the filter
    // itself is keyed by its object like every other (what peers read).
    auto read = [](const char* cf) { return StandardPdfCrypt::readEncryptDict(parse(v4Dict(cf)).get(), kId, nullptr); };
    auto bits = read("/StdCF << /CFM /V2 /Length 128 >>");
    auto bytes = read("/StdCF << /CFM /V2 /Length 16 >>");
    bits->setObject(4, 0);
    bytes->setObject(4, 0);
    EXPECT_EQ(encryptStream(*bits, data), encryptStream(*bytes, data));
    EXPECT_EQ(encryptStream(*bits, data, "/StdCF"), encryptStream(*bits, data));
    EXPECT_EQ(encryptStream(*bits, data, "/Identity"), data);
    MemBuffer withObjectKey, withFileKey;
    const auto* bytesOf = reinterpret_cast<const unsigned char*>(data.data());
    bits->encryptWithFilter(bytesOf, static_cast<int>(data.size()), bits->streamFilter(), true, withObjectKey);
    bits->encryptWithFilter(bytesOf, static_cast<int>(data.size()), bits->streamFilter(), false, withFileKey);
    EXPECT_EQ(withObjectKey.view(), encryptStream(*bits, data));
    EXPECT_NE(withFileKey.view(), withObjectKey.view());
    EXPECT_EQ(bits->findCryptFilter("/stdcf"), nullptr);

    // A 32-byte file key (/Length 256) cannot key any object: refused, never read past its end.
    auto wide = StandardPdfCrypt::readEncryptDict(
        parse("<< /Filter /Standard /V 2 /R 3 /Length 256 /O " + kKey32 + " /U " + kKey32 + " /P -4 >>").get(), kId,
        nullptr);
    wide->setObject(1, 0);
    EXPECT_EQ(message([&] { wide->decryptString("(x)"); }), "[pdfcrypt:67] Key prep buffer too small for rc4\n");
    auto wideAes = StandardPdfCrypt::readEncryptDict(
        parse(v4Dict("/StdCF << /CFM /AESV2 >>", "/StmF /StdCF /StrF /StdCF /Length 256")).get(), kId, nullptr);
    EXPECT_EQ(message([&] { decryptStream(*wideAes, std::string(48, 'x')); }),
              "[pdfcrypt:82] Key prep buffer too small for aes\n");
}

TEST(SetStreamCryptFilter, CryptGoesFirstAndEveryFilterKeepsItsParameters)
{
    struct Case {
        const char* what;
        const char* dictionary;
        const char* filters;
        const char* parms;
    };
    const Case cases[] = {
        {"no filter", "<< /Length 3 >>", "[/Crypt ]", "[<</Name /EF >>]"},
        {"one filter with parameters", "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>",
         "[/Crypt /FlateDecode ]", "[<</Name /EF >><</Predictor 12 >>]"},
        {"two filters, no parameters", "<< /Filter [/ASCIIHexDecode /FlateDecode] >>",
         "[/Crypt /ASCIIHexDecode /FlateDecode ]", "[<</Name /EF >>null null ]"},
        {"parameters for the second only", "<< /Filter [/AHx /Fl] /DecodeParms [null << /Columns 4 >>] >>",
         "[/Crypt /AHx /Fl ]", "[<</Name /EF >>null <</Columns 4 >>]"},
        // /F of a stream is its external file, not a filter.
        {"external file", "<< /F (data.bin) /DP << /Colors 3 >> >>", "[/Crypt ]", "[<</Name /EF >>]"},
    };
    for (const Case& c : cases) {
        StreamDict stream(9);
        stream.value = parse(c.dictionary);
        ASSERT_TRUE(stream.bytes.write("abc"));
        setStreamCryptFilter(stream, "/EF");
        const Tok* filters = stream.value->get("/Filter");
        const Tok* parms = stream.value->get("/DecodeParms");
        auto oneLine = [](const Tok* t) { return std::regex_replace(tb::written(t), std::regex("\\n"), ""); };
        EXPECT_EQ(oneLine(filters), c.filters) << c.what;
        EXPECT_EQ(oneLine(parms), c.parms) << c.what;
        EXPECT_EQ(stream.ownCryptFilterName(), "/EF") << c.what;
        EXPECT_EQ(stream.value->get("/Length")->intValue, 3) << c.what;
        if (const Tok* file = stream.value->get("/F")) {
            EXPECT_EQ(file->kind, TokString) << c.what;
        }
    }
}

} // namespace
