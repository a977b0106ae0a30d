// Saving with encryption through the facade, checked by the peers: files we encrypt with a new
// handler pass qpdf's check, show the permissions we set, open with the user password in qpdf and
// pdfinfo and with the owner password in qpdf; encrypted files saved again stay encrypted; a stream
// that names its own crypt filter is read by qpdf; /P decides what a document opened without a
// password may be changed in.
#include "base/ex.h"
#include "pdflib/model/pdfobject.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/security/standardcrypt.h"
#include "securityfixtures.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string pdftotext(const std::string& path, const std::string& password = "")
{
    const PeerResult r =
        runPeer("pdftotext " + (password.empty() ? "" : "-upw '" + password + "' ") + "'" + path + "' - 2>&1");
    return r.exitCode == 0 ? r.output : "pdftotext failed: " + r.output;
}

// qpdf's lines about the encryption, for a password.
std::string showEncryption(const std::string& path, const std::string& password)
{
    return runPeer("qpdf --password='" + password + "' --show-encryption '" + path + "' 2>&1").output;
}

bool peersMissing()
{
    return !havePeer("qpdf") || !havePeer("pdfinfo") || !havePeer("pdftotext");
}

struct SaveCase {
    const char* name;
    int keyLength;
    const char16_t* algorithm;
    int permissions;
    const char* revision;                 // qpdf's "R = " line
    std::vector<const char*> permissionLines; // as qpdf prints them
};

void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.name;
}

// The flag words as the automation layer builds them: 0xFFFFFFC0 (40-bit) or 0xFFFFF0C0 (128-bit)
// plus the permitted bits.
constexpr int kPrint = 4, kChange = 8, kCopy = 16, kNotes = 32, kForms = 256, kAccessibility = 512, kAssemble = 1024,
              kHiRes = 2048;
constexpr int flags40(int bits) { return static_cast<int>(0xFFFFFFC0u) | bits; }
constexpr int flags128(int bits) { return static_cast<int>(0xFFFFF0C0u) | bits; }

const SaveCase kSaveCases[] = {
    {"rc4_40", 5, u"rc4", flags40(kPrint | kCopy), "R = 2",
     {"print low resolution: allowed", "extract for any purpose: allowed", "modify other: not allowed",
      "modify annotations: not allowed"}},
    {"rc4_40_nothing", 5, u"rc4", flags40(0), "R = 2",
     {"print low resolution: not allowed", "extract for any purpose: not allowed", "modify other: not allowed"}},
    {"rc4_128", 16, u"rc4", flags128(kPrint | kHiRes | kNotes | kAssemble), "R = 3",
     {"print high resolution: allowed", "modify annotations: allowed", "modify document assembly: allowed",
      "extract for any purpose: not allowed", "modify forms: not allowed", "modify other: not allowed"}},
    {"aes_128", 16, u"aes", flags128(kChange | kCopy | kForms | kAccessibility), "R = 4",
     {"print low resolution: not allowed", "modify other: allowed", "extract for any purpose: allowed",
      "modify forms: allowed", "extract for accessibility: allowed", "modify document assembly: not allowed",
      "stream encryption method: AESv2", "string encryption method: AESv2"}},
};

class EncryptedSave : public testing::TestWithParam<SaveCase> {};

TEST_P(EncryptedSave, PeersOpenWhatWeEncrypt)
{
    if (peersMissing())
        GTEST_SKIP() << "qpdf or poppler not installed";
    const SaveCase& c = GetParam();
    const std::string input = RQ_TEST_DATA "/reader/classic.pdf";
    // Each case gets its own temporary output, so the four handlers never share a file.
    TempFile out;
    {
        // The Pdf that saves lives only in this block, so it is destroyed before any peer reads
        // the output.
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input, nullptr));
        // No document identifier is passed here, so the handler makes its own. The peers are given
        // "user" and "owner" as the two passwords throughout.
        StandardPdfCrypt handler(u"user", u"owner", c.permissions, c.keyLength, c.algorithm);
        // Flags 0 asks for a full save, not the Pdf::Incremental save used elsewhere. If saving
        // fails, the facade's last error is printed with the failure.
        ASSERT_TRUE(pdf.saveAs(out.path(), &handler, 0))
            << (Pdf::lastErrorMessage() ? toNarrow(*Pdf::lastErrorMessage()) : "");
    }

    const PeerResult check = runPeer("qpdf --password=user --check '" + out.path() + "' 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // qpdf can exit with 0 and still print warnings, so any "WARNING" in its output also fails the
    // case.
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;

    const std::string asUser = showEncryption(out.path(), "user");
    EXPECT_NE(asUser.find(c.revision), std::string::npos) << asUser;
    // qpdf prints /P as a signed number. For rc4_40, flags40(kPrint | kCopy) is -64 | 20 = -44, so
    // the line sought is "P = -44". For rc4_128 it is -3904 | 3108 = -796.
    EXPECT_NE(asUser.find("P = " + std::to_string(c.permissions)), std::string::npos) << asUser;
    EXPECT_NE(asUser.find("Supplied password is user password"), std::string::npos) << asUser;
    for (const char* line : c.permissionLines)
        EXPECT_NE(asUser.find(line), std::string::npos) << line << "\n" << asUser;
    // The same file must name the owner password as such and turn away a third password.
    EXPECT_NE(showEncryption(out.path(), "owner").find("Supplied password is owner password"), std::string::npos);
    EXPECT_NE(showEncryption(out.path(), "neither").find("Incorrect password supplied"), std::string::npos);

    const PeerResult info = runPeer("pdfinfo -upw user '" + out.path() + "' 2>&1");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Encrypted:"), std::string::npos);
    // pdfinfo without -upw must fail, which shows that the non-empty user password really guards
    // the file.
    EXPECT_NE(runPeer("pdfinfo '" + out.path() + "' 2>&1").exitCode, 0) << "opened without the user password";
    // The text read with the user password must equal the text of the unencrypted input.
    // pdftotext's failure prefix keeps an error from passing as text.
    EXPECT_EQ(pdftotext(out.path(), "user"), pdftotext(input));

    // And we read it back with the user password.
    TestPassword password("user");
    Pdf again;
    ASSERT_TRUE(again.open(out.path(), &password));
    EXPECT_EQ(again.getNumPages(), 3);
    // The /P read back by our own reader must equal the signed word the handler was given.
    EXPECT_EQ(again.document()->security->permissions(), c.permissions);
}

// Each instance is named after its case, so a failure reads as e.g.
// NewHandler/EncryptedSave.PeersOpenWhatWeEncrypt/rc4_40.
INSTANTIATE_TEST_SUITE_P(NewHandler, EncryptedSave, testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncryptedSave, SavingAnEncryptedFileAgainKeepsItEncrypted)
{
    if (peersMissing())
        GTEST_SKIP() << "qpdf or poppler not installed";
    TempFile source;
    ASSERT_TRUE(makeSource("classic", source));
    const std::string text = pdftotext(source.path());
    struct Case {
        const char* encrypt;
        const char* method; // qpdf's stream method line, "" for RC4 before crypt filters
    };
    // The four qpdf encryptions cover 40-bit RC4, 128-bit RC4, AES and RC4 under crypt filters. An
    // empty method is found at position 0 of any output, so the first two cases check only the
    // password line.
    for (const Case& c : {Case{"user owner 40", ""}, Case{"user owner 128", ""},
                          Case{"user owner 128 --use-aes=y", "stream encryption method: AESv2"},
                          Case{"user owner 128 --cleartext-metadata", "stream encryption method: RC4"}}) {
        TempFile encrypted;
        ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), c.encrypt), "");
        // Each encrypted file is saved both as a full rewrite and as an incremental update. No
        // handler is passed, so any encryption in the output has to come from the opened file's
        // own.
        for (int flags : {0, static_cast<int>(Pdf::Incremental)}) {
            TempFile out;
            // A fresh callback and Pdf are made on each pass, so the incremental save reads the
            // untouched encrypted file rather than the previous output.
            TestPassword password("user");
            Pdf pdf;
            ASSERT_TRUE(pdf.open(encrypted.path(), &password)) << c.encrypt;
            ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, flags)) << c.encrypt;
            const PeerResult check = runPeer("qpdf --password=user --check '" + out.path() + "' 2>&1");
            EXPECT_EQ(check.exitCode, 0) << c.encrypt << " flags " << flags << "\n" << check.output;
            const std::string shown = showEncryption(out.path(), "user");
            EXPECT_NE(shown.find("Supplied password is user password"), std::string::npos) << c.encrypt << shown;
            EXPECT_NE(shown.find(c.method), std::string::npos) << c.encrypt << shown;
            EXPECT_EQ(pdftotext(out.path(), "user"), text) << c.encrypt << " flags " << flags;
        }
    }
}

// A stream that names its own crypt filter is keyed by its object, as peers read it.
TEST(EncryptedSave, StreamWithItsOwnCryptFilterIsReadByQpdf)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source, encrypted, out;
    ASSERT_TRUE(makeSource("classic", source));
    ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), "user owner 128 --use-aes=y"), "");
    TestPassword password("user");
    Pdf pdf;
    ASSERT_TRUE(pdf.open(encrypted.path(), &password));
    PdfMem& doc = *pdf.document();
    const std::string data = "plain bytes of a stream with its own crypt filter";
    // The stream takes the next free object number n. It is built from the clear bytes, and n is
    // also what qpdf is asked to show later.
    const int n = doc.objects.nextNumber();
    auto* stream = static_cast<StreamDict*>(
        doc.objects.put(n, StreamDict::fromData(n, data.data(), static_cast<int>(data.size()))));
    // setStreamCryptFilter puts /Crypt first in the stream's /Filter, with /StdCF as its /Name.
    // The stream is marked as holding clear bytes and as modified, like the catalog below.
    setStreamCryptFilter(*stream, "/StdCF");
    stream->bytesInClear = true;
    stream->modified = true;
    PdfObject* catalog = doc.objects.get(doc.catalog);
    // The catalog gets a reference to the new stream under /RqOwnFilter, so the object is
    // reachable in the saved document.
    doc.objects.setValue(catalog, catalog->value.get(), "/RqOwnFilter", Tok::newRef(n));
    catalog->modified = true;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::Incremental | Pdf::KeepProducerInfo));

    // qpdf decodes object n through all its filters. Getting back exactly the original bytes shows
    // it applied the stream's own filter with the object's key.
    const PeerResult r = runPeer("qpdf --password=user --show-object=" + std::to_string(n) +
                                 " --filtered-stream-data '" + out.path() + "' 2>&1");
    EXPECT_EQ(r.output, data);
}

// A document whose empty user password opens it is loaded without a callback, and its /P decides:
// deleting a page needs "modify" (40-bit) or "assemble" (128-bit), else owner rights.
TEST(EncryptedSave, PermissionsOfADocumentOpenedWithoutPassword)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile source;
    ASSERT_TRUE(makeSource("classic", source));
    struct Case {
        const char* encrypt;
        bool allowed;
    };
    // '' gives qpdf an empty user password through the shell. The 40-bit cases toggle --modify,
    // and the 128-bit cases choose between none and assembly. allowed says whether deleting a page
    // must succeed.
    for (const Case& c : {Case{"'' owner 40 --modify=n", false}, Case{"'' owner 40 --modify=y", true},
                          Case{"'' owner 128 --modify=none", false}, Case{"'' owner 128 --modify=assembly", true},
                          Case{"'' owner 128 --use-aes=y --modify=none", false}}) {
        TempFile encrypted;
        ASSERT_EQ(qpdfEncrypt(source.path(), encrypted.path(), c.encrypt), "");
        {
            Pdf pdf;
            // With an empty user password, opening needs no callback at all.
            ASSERT_TRUE(pdf.open(encrypted.path(), nullptr)) << c.encrypt;
            EXPECT_EQ(pdf.deletePage(0), c.allowed) << c.encrypt;
            if (!c.allowed) {
                ASSERT_TRUE(Pdf::lastErrorMessage().has_value());
                // Without a callback nothing can ask for the owner password, so the refusal says
                // the password cannot be entered.
                EXPECT_NE(toNarrow(*Pdf::lastErrorMessage()).find("Cannot enter password"), std::string::npos);
            }
        }
        // Owner rights lift the restriction; a caller without them is refused by name.
        for (bool owner : {true, false}) {
            // The second argument gives this caller owner rights or withholds them. Page deletion
            // must succeed if either owner rights or /P allow it.
            TestPassword callback("", owner);
            Pdf pdf;
            ASSERT_TRUE(pdf.open(encrypted.path(), &callback));
            EXPECT_EQ(pdf.deletePage(0), owner || c.allowed) << c.encrypt;
            // Only a caller refused on both counts is checked for the permissions message.
            if (!owner && !c.allowed) {
                EXPECT_NE(toNarrow(*Pdf::lastErrorMessage()).find("you do not have sufficient permissions"),
                          std::string::npos);
            }
        }
    }
}

} // namespace
