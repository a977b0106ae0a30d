// Opening encrypted files that qpdf made, through the facade: every string and every stream (as
// stored and decoded) must equal what qpdf reads from the same file; wrong passwords and AES-256
// files are refused; objects with a generation above 0 are keyed by it.
#include "base/diag.h"
#include "base/ex.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/security/standardcrypt.h"
#include "securityfixtures.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/qpdfjson.h"
#include "support/tokbuild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

struct OpenCase {
    const char* name;
    const char* source;
    const char* encrypt; // qpdf's --encrypt arguments
    const char* more;    // further qpdf options
    const char* password; // "" for an empty user password
    int version;
    bool metadataInClear;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

const OpenCase kOpenCases[] = {
    {"rc4_40_empty", "classic", "'' owner 40", "", "", 1, false},
    {"rc4_40_user", "classic", "user owner 40", "", "user", 1, false},
    {"rc4_128_empty", "classic", "'' owner 128", "", "", 2, false},
    {"rc4_128_user", "classic", "user owner 128", "", "user", 2, false},
    {"aes_128_empty", "classic", "'' owner 128 --use-aes=y", "", "", 4, false},
    {"aes_128_user", "classic", "user owner 128 --use-aes=y", "", "user", 4, false},
    // /EncryptMetadata false: the metadata stream stays in clear. Without AES qpdf makes an RC4
    // crypt filter (/V 4 /CFM /V2).
    {"aes_128_metadata_clear", "classic", "user owner 128 --use-aes=y --cleartext-metadata", "", "user", 4, true},
    {"rc4_128_metadata_clear", "classic", "user owner 128 --cleartext-metadata", "", "user", 4, true},
    // Objects in object streams, decrypted with their container.
    {"aes_128_object_streams", "objstm", "user owner 128 --use-aes=y", "--object-streams=generate", "user", 4, false},
};

class EncryptedOpen : public testing::TestWithParam<OpenCase> {};

// qpdf's objects of the file: {"obj:N 0 R": {...}, ...} at the given decode level.
Json qpdfObjects(const std::string& path, const std::string& password, const char* decodeLevel)
{
    const PeerResult r = runPeer("qpdf --password='" + password + "' --json --json-key=qpdf --json-stream-data=inline "
                                 "--decode-level=" + decodeLevel + " '" + path + "' 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return parseJson(r.output).find("qpdf")->items.at(1);
}

TEST_P(EncryptedOpen, EveryObjectEqualsQpdfsDecryption)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    const OpenCase& c = GetParam();
    TempFile source, encrypted;
    ASSERT_TRUE(makeSource(c.source, source));
    ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), c.encrypt, c.more), "");

    TestPassword password(c.password);
    Pdf pdf;
    ASSERT_TRUE(pdf.open(encrypted.path(), *c.password ? &password : nullptr))
        << (Pdf::lastErrorMessage() ? toNarrow(*Pdf::lastErrorMessage())
                                    : "code " + std::to_string(pdf.lastErrorCode()));
    PdfMem& doc = *pdf.document();
    ASSERT_TRUE(doc.security);
    EXPECT_EQ(doc.security->version(), c.version);
    EXPECT_EQ(doc.security->encryptMetadata(), !c.metadataInClear);
    EXPECT_EQ(pdf.getNumPages(), 3);

    const Json stored = qpdfObjects(encrypted.path(), c.password, "none");
    const Json decoded = qpdfObjects(encrypted.path(), c.password, "generalized");
    int strings = 0, streams = 0;
    bool sawMetadata = false;
    for (const auto& [key, theirs] : stored.members) {
        if (key.rfind("obj:", 0) != 0)
            continue;
        const int n = std::stoi(key.substr(4));
        const PdfObject* ours = doc.objects.get(n);
        ASSERT_NE(ours, nullptr) << key;
        if (const Json* value = theirs.find("value")) {
            EXPECT_EQ(jsonDifference(*value, qpdfJsonOf(ours->value.get())), "") << key;
            strings += static_cast<int>(value->dump().find("\"u:") != std::string::npos);
            continue;
        }
        const Json& stream = *theirs.find("stream");
        ASSERT_EQ(ours->kind, PdfObject::Stream) << key;
        const auto& s = static_cast<const StreamDict&>(*ours);
        // qpdf leaves /Length out of a stream's dictionary.
        Json dict = qpdfJsonOf(s.value.get());
        dict.members.erase("/Length");
        EXPECT_EQ(jsonDifference(*stream.find("dict"), dict), "") << key;
        EXPECT_EQ(base64Decode(stream.find("data")->text), std::string(s.bytes.view())) << key << ": stored bytes";
        const Json& plain = *decoded.find(key)->find("stream");
        if (plain.find("dict")->find("/Filter") == nullptr) {
            MemBuffer* ourPlain = doc.getDecodedStream(n);
            EXPECT_EQ(base64Decode(plain.find("data")->text), std::string(ourPlain->view())) << key << ": decoded";
            doc.releaseDecodedStream(n);
        }
        sawMetadata = sawMetadata || s.isMetadata;
        ++streams;
    }
    EXPECT_GE(strings, 2);
    EXPECT_GE(streams, 3);
    EXPECT_TRUE(sawMetadata);
}

INSTANTIATE_TEST_SUITE_P(QpdfMade, EncryptedOpen, testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncryptedOpen, PasswordsThatDoNotOpenTheFile)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source;
    ASSERT_TRUE(makeSource("classic", source));
    for (const char* encrypt : {"user owner 40", "user owner 128", "user owner 128 --use-aes=y"}) {
        TempFile encrypted;
        ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), encrypt), "");
        // A wrong password, the owner password (there is no owner check) and no callback at all.
        TestPassword wrong("User"), owner("owner");
        PasswordCallback* const callbacks[] = {&wrong, &owner, nullptr};
        for (PasswordCallback* callback : callbacks) {
            Pdf pdf;
            EXPECT_FALSE(pdf.open(encrypted.path(), callback)) << encrypt;
            EXPECT_EQ(pdf.lastErrorCode(), Pdf::PasswordRefused) << encrypt;
            EXPECT_EQ(pdf.document(), nullptr);
            // The caller is told why, not only by the code.
            ASSERT_TRUE(Pdf::lastErrorMessage().has_value()) << encrypt;
            EXPECT_EQ(toNarrow(*Pdf::lastErrorMessage()),
                      callback ? "the password of the PDF file was refused"
                               : "the PDF file needs a password, and none was given")
                << encrypt;
        }
    }
}

// A misspelt /Length (qpdf and poppler open such files with the empty user password): the key is as
// long as the revision's own, 40 bits for revision 2 and 128 above.
TEST(EncryptedOpen, MissingLengthTakesTheRevisionsKeyLength)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source;
    ASSERT_TRUE(makeSource("classic", source));
    for (const char* encrypt : {"'' owner 40", "'' owner 128"}) {
        TempFile encrypted, misspelt;
        ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), encrypt, "--object-streams=disable"), "");
        const std::string original = readFileBytes(encrypted.path());
        const std::string edited = std::regex_replace(original, std::regex("/Length (40|128) /O"), "/Lenght $1 /O");
        ASSERT_NE(edited, original) << encrypt;
        misspelt.write(edited);
        const int pages = std::atoi(runPeer("qpdf --show-npages '" + misspelt.path() + "' 2>/dev/null").output.c_str());
        ASSERT_GT(pages, 0) << encrypt << ": qpdf reads the file";

        Pdf pdf;
        ASSERT_TRUE(pdf.open(misspelt.path(), nullptr))
            << encrypt << ": " << (Pdf::lastErrorMessage() ? toNarrow(*Pdf::lastErrorMessage()) : "no message");
        EXPECT_EQ(pdf.getNumPages(), pages) << encrypt;
        EXPECT_EQ(pdf.document()->security->version(), std::string(encrypt) == "'' owner 40" ? 1 : 2);
    }
}

TEST(EncryptedOpen, Aes256IsRefusedWithItsMessage)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source;
    ASSERT_TRUE(makeSource("classic", source));
    for (const char* encrypt : {"'' owner 256", "user owner 256"}) {
        TempFile encrypted;
        ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), encrypt), "");
        TestPassword password("user");
        Pdf pdf;
        EXPECT_FALSE(pdf.open(encrypted.path(), &password));
        EXPECT_EQ(pdf.document(), nullptr);
        ASSERT_TRUE(Pdf::lastErrorMessage().has_value());
        EXPECT_EQ(toNarrow(*Pdf::lastErrorMessage()), "[pdfcrypt:946] Expected keys in encrypted document\n");
    }
}

// Damaged encryption data in a file qpdf made, each edit keeping every offset: the open fails with
// the handler's message or as a refused password, and nothing crashes.
TEST(EncryptedOpen, DamagedEncryptionDataIsRefused)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source, encrypted;
    ASSERT_TRUE(makeSource("classic", source));
    ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), "user owner 128 --use-aes=y", "--static-id"), "");
    const std::string original = readFileBytes(encrypted.path());
    struct Case {
        const char* what;
        std::regex from;
        const char* to;
        const char* message; // "" for a refused password
    };
    const Case cases[] = {
        {"/Encrypt names no object", std::regex("/Encrypt \\d+ 0 R"), "/Encrypt 99 0 R",
         "[pdfcrypt:876] expected encryption dictionary object\n"},
        {"short /O", std::regex("/O <[0-9a-f]{64}>"),
         "/O <0102>                                                            ",
         "[pdfcrypt:946] Expected keys in encrypted document\n"},
        {"/Length of 136 bits", std::regex("/Standard /Length 128"), "/Standard /Length 136",
         "[pdfcrypt:892] Encrypted with unsuported algo\n"},
        {"another handler", std::regex("/Filter /Standard"), "/Filter /Standarx",
         "[pdfcrypt:881] Encrypted with an unsupported security handler\n"},
        // Without /ID no key is right.
        {"no /ID", std::regex("/ID \\["), "/XX [", ""},
    };
    for (const Case& c : cases) {
        const std::string edited = std::regex_replace(original, c.from, c.to, std::regex_constants::format_first_only);
        ASSERT_NE(edited, original) << c.what;
        ASSERT_EQ(edited.size(), original.size()) << c.what;
        TempFile damaged;
        damaged.write(edited);
        TestPassword password("user");
        Pdf pdf;
        EXPECT_FALSE(pdf.open(damaged.path(), &password)) << c.what;
        EXPECT_EQ(pdf.document(), nullptr);
        if (*c.message) {
            ASSERT_TRUE(Pdf::lastErrorMessage().has_value()) << c.what;
            EXPECT_EQ(toNarrow(*Pdf::lastErrorMessage()), c.message) << c.what;
        } else {
            EXPECT_EQ(pdf.lastErrorCode(), Pdf::PasswordRefused) << c.what;
        }
    }
}

// One damaged AES string (its length no whole number of blocks) costs that string, not the object
// that holds it (which, for the catalog or the page tree, would be the whole document).
TEST(EncryptedOpen, ADamagedAesStringStillOpensTheDocument)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source, encrypted, damaged;
    ASSERT_TRUE(makeSource("classic", source));
    ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), "user owner 128 --use-aes=y", "--static-id"), "");
    const std::string original = readFileBytes(encrypted.path());
    // The title's last byte becomes two blanks, which a hex string ignores: every offset stays.
    std::smatch title;
    ASSERT_TRUE(std::regex_search(original, title, std::regex("/Title <([0-9a-f]+)([0-9a-f]{2})>")));
    std::string edited = original;
    edited.replace(static_cast<size_t>(title.position(2)), 2, "  ");
    const size_t kept = title.length(1) / 2 - 16; // the bytes after the IV
    damaged.write(edited);

    std::vector<std::string> lines;
    setDiagSink([&](DiagKind, std::string_view text) { lines.emplace_back(text); });
    TestPassword password("user");
    Pdf pdf;
    const bool opened = pdf.open(damaged.path(), &password);
    setDiagSink(nullptr);
    ASSERT_TRUE(opened) << (Pdf::lastErrorMessage() ? toNarrow(*Pdf::lastErrorMessage()) : "");
    // The rest of the information dictionary is read; the title keeps its bytes after the IV.
    const Tok* info = pdf.document()->getInfoDict(false);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->get("/Title"), nullptr);
    EXPECT_EQ(PdfString::decode(info->get("/Title")->textView()),
              PdfString::decode("<" + title.str(1).substr(32) + ">"));
    EXPECT_EQ(PdfString::decode(info->get("/Title")->textView()).size(), kept);
    EXPECT_EQ(pdf.getInfoString("/Author"), u"R\u00E9gine \u00C5str\u00F6m");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("AES string is no whole number of blocks"), std::string::npos) << lines[0];
}

// A load that gives up on an object may leave parsed values behind that borrow from the file's bytes;
// the facade's document must go before those bytes (ASan shows a use after free otherwise). Found
// through encrypted cross-reference streams, whose strings once failed to decrypt.
TEST(EncryptedOpen, FacadeDropsTheDocumentBeforeItsBytes)
{
    for (const char* name : {"deep_nesting", "classic"}) {
        Pdf pdf;
        pdf.open(std::string(RQ_TEST_DATA "/reader/") + name + ".pdf", nullptr);
    }
}

// A file whose objects carry generations above 0, encrypted by hand with the handler: the reader
// keys each object by the generation in its header, and qpdf reads the same strings.
TEST(EncryptedOpen, ObjectsAreKeyedByTheirGeneration)
{
    for (const char16_t* algorithm : {u"rc4", u"aes"}) {
        const std::string id = "generation-test!";
        StandardPdfCrypt handler(u"", u"owner", -4, 16, algorithm, reinterpret_cast<const unsigned char*>(id.data()),
                                 16);
        handler.setObject(4, 3);
        MemBuffer title;
        handler.encryptString("(Keyed by generation three)", title);
        const std::string content = "BT /F1 12 Tf 72 720 Td (Hello) Tj ET";
        handler.setObject(5, 7);
        MemBuffer stream;
        handler.encryptStream(reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()),
                              nullptr, stream);

        std::string file = "%PDF-1.6\n";
        std::vector<std::pair<int, int>> offsets; // offset, generation
        auto add = [&](int gen, const std::string& body) {
            offsets.emplace_back(static_cast<int>(file.size()), gen);
            file += std::to_string(offsets.size()) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
        };
        add(0, "<< /Type /Catalog /Pages 2 0 R >>");
        add(0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        add(0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 7 R >>");
        add(3, "<< /Title " + std::string(title.view()) + " >>");
        add(7, "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + std::string(stream.view()) +
                "\nendstream");
        add(0, tb::written(handler.writeEncryptDict().get()));
        const int xref = static_cast<int>(file.size());
        file += "xref\n0 7\n0000000000 65535 f \n";
        for (auto [offset, gen] : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010d %05d n \n", offset, gen);
            file += line;
        }
        file += "trailer\n<< /Size 7 /Root 1 0 R /Info 4 3 R /Encrypt 6 0 R /ID [" + bytesToHexString(id) +
            bytesToHexString(id) + "] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        TempFile path;
        path.write(file);

        Pdf pdf;
        ASSERT_TRUE(pdf.open(path.path(), nullptr));
        EXPECT_EQ(pdf.getInfoString("/Title"), u"Keyed by generation three");
        MemBuffer* page = pdf.document()->getDecodedStream(5);
        EXPECT_EQ(page->view(), content);
        pdf.document()->releaseDecodedStream(5);
        if (havePeer("qpdf")) {
            const PeerResult r = runPeer("qpdf --show-object=4,3 '" + path.path() + "' 2>&1; qpdf --show-object=5,7 "
                                         "--filtered-stream-data '" + path.path() + "' 2>&1");
            EXPECT_NE(r.output.find("Keyed by generation three"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(content), std::string::npos) << r.output;
        }
    }
}

} // namespace
