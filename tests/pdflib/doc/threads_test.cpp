// The facade beside other threads: what a call decides and reports must come from its own outcome,
// never from what another thread's call recorded meanwhile. Each test makes another thread's call
// land at the one moment that matters, through the failure seam or the password callback, so that
// the interleaving is the same on every run.
#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/security/securityfixtures.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string sharedMessage()
{
    const auto message = Pdf::lastErrorMessage();
    return message ? toNarrow(*message) : "<none>";
}

// Runs `call` on a thread of its own and waits for it: another server thread's call, made at the
// moment the caller chooses.
void onAnotherThread(const std::function<void()>& call)
{
    std::thread(call).join();
}

// Another thread's failure whose message carries the text that marks an AES-256 file: a stationery
// file of that name that does not exist.
void anotherThreadFailsWithAes256Text()
{
    onAnotherThread([] {
        Pdf other;
        other.addPage(200, 200, nullptr, 0);
        EXPECT_FALSE(other.setStationery(u"/nonexistent/ERR_AES_256.pdf", 0, -1, false));
    });
}

// Another thread starts an operation, which clears the shared message.
void anotherThreadStartsAnOperation()
{
    onAnotherThread([] {
        Pdf other;
        other.addPage(200, 200, nullptr, 0);
        EXPECT_TRUE(other.applyNup(u"A4", 1, 0, -1));
    });
}

// Runs the chosen call once, on the next failure recorded after it was armed (the other thread's own
// failure finds it spent).
class FailureSeam {
public:
    explicit FailureSeam(void (*call)())
    {
        call_ = call;
        armed_ = true;
        Pdf::setFailureRecordedHook(&fire);
    }
    ~FailureSeam()
    {
        Pdf::setFailureRecordedHook(nullptr);
        armed_ = false;
    }
    FailureSeam(const FailureSeam&) = delete;
    FailureSeam& operator=(const FailureSeam&) = delete;
    bool fired() const noexcept { return !armed_; }

private:
    static void fire()
    {
        if (armed_.exchange(false))
            call_();
    }
    static inline std::atomic<bool> armed_{false};
    static inline void (*call_)() = nullptr;
};

// A file whose cross-reference section reads and whose catalog has no page tree.
std::string damagedFile()
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog >>");
    b.startxref(b.xref({1}, "<< /Size 2 /Root 1 0 R >>"));
    return b.bytes;
}

// A one-page file saved by the facade, then encrypted by qpdf with the user password "user".
bool makeEncrypted(const TempFile& out)
{
    TempFile plain;
    Pdf pdf;
    static const char content[] = "0 0 m 100 100 l S";
    return pdf.addPage(300, 300, content, sizeof content - 1) && pdf.saveAs(plain.path(), nullptr, 0) &&
        qpdfEncrypt(plain.path(), out.path(), "user owner 128 --use-aes=y").empty();
}

// A password callback that throws: its Ex is the failure of the open it runs in.
class ThrowingPassword : public PasswordCallback {
public:
    explicit ThrowingPassword(std::string text)
        : text_(std::move(text))
    {
    }
    bool accept(PdfCrypt&) override { throw Ex("test", 1, text_); }
    bool ownerRights(PdfCrypt&) override { return false; }

private:
    std::string text_;
};

struct OpenCase {
    const char* name;
    const char* thrownText;  // the callback's Ex; null: the file is damaged
    void (*other)();         // what another thread does right after the open recorded its failure
    int code;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

const OpenCase kOpenCases[] = {
    // Another thread's text must not make a damaged file look like an AES-256 one.
    {"damaged_beside_aes256_text", nullptr, anotherThreadFailsWithAes256Text, Pdf::NoError},
    // The open's own text keeps its code although another thread cleared the shared message.
    {"aes256_beside_cleared_message", "ERR_AES_256", anotherThreadStartsAnOperation, Pdf::Aes256},
    {"unsupported_beside_cleared_message", "ERR_UNSUPPORTED_SECURITY", anotherThreadStartsAnOperation,
     Pdf::UnsupportedSecurity},
    // Its own text wins over the other thread's.
    {"unsupported_beside_aes256_text", "ERR_UNSUPPORTED_SECURITY", anotherThreadFailsWithAes256Text,
     Pdf::UnsupportedSecurity},
};

class FailedOpenCode : public testing::TestWithParam<OpenCase> {};

TEST_P(FailedOpenCode, ComesFromTheOpensOwnFailure)
{
    const OpenCase& c = GetParam();
    TempFile file;
    std::unique_ptr<ThrowingPassword> callback;
    if (c.thrownText) {
        if (!havePeer("qpdf"))
            GTEST_SKIP() << "qpdf not installed";
        ASSERT_TRUE(makeEncrypted(file));
        callback = std::make_unique<ThrowingPassword>(std::string("security handler: ") + c.thrownText);
    } else {
        file.write(damagedFile());
    }

    Pdf pdf;
    const FailureSeam seam(c.other);
    EXPECT_FALSE(pdf.open(file.path(), callback.get()));
    ASSERT_TRUE(seam.fired());
    EXPECT_EQ(pdf.lastErrorCode(), c.code);
    EXPECT_FALSE(pdf.document());
}

INSTANTIATE_TEST_SUITE_P(Threads, FailedOpenCode, testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Refuses the password after another thread's open of a damaged file has failed.
class RefusingBesideAFailure : public PasswordCallback {
public:
    explicit RefusingBesideAFailure(std::string damagedPath)
        : damagedPath_(std::move(damagedPath))
    {
    }
    bool accept(PdfCrypt&) override
    {
        onAnotherThread([this] {
            Pdf other;
            EXPECT_FALSE(other.open(damagedPath_, nullptr));
        });
        return false;
    }
    bool ownerRights(PdfCrypt&) override { return false; }

private:
    std::string damagedPath_;
};

TEST(StationeryBesideOtherThreads, ARefusedPasswordIsReportedAsTheStationerysOwnFailure)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    TempFile stationery, damaged, target;
    ASSERT_TRUE(makeEncrypted(stationery));
    damaged.write(damagedFile());
    {
        Pdf made;
        ASSERT_TRUE(made.addPage(300, 300, nullptr, 0));
        ASSERT_TRUE(made.saveAs(target.path(), nullptr, 0));
    }

    // The stationery file is opened with the callback the document came with.
    RefusingBesideAFailure callback(damaged.path());
    Pdf pdf;
    ASSERT_TRUE(pdf.open(target.path(), &callback));
    EXPECT_FALSE(pdf.setStationery(toWide(stationery.path()), 0, -1, false));
    EXPECT_NE(sharedMessage().find("the password of the stationery file was refused"), std::string::npos)
        << sharedMessage();
}

// A save that fails tells the debugger its own failure, not the shared message.
TEST(SaveBesideOtherThreads, TheDebuggerHearsTheSavesOwnFailure)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    setDiagSink([&](DiagKind kind, std::string_view text) {
        std::lock_guard lock(linesMutex);
        if (kind == DiagKind::Debug)
            lines.emplace_back(text);
    });
    TempFile out;
    Pdf pdf;
    ASSERT_TRUE(pdf.addPage(300, 300, nullptr, 0));
    {
        const FailureSeam seam(anotherThreadFailsWithAes256Text);
        // Built in memory, the document has no loaded file for an update to follow.
        EXPECT_FALSE(pdf.saveAs(out.path(), nullptr, Pdf::Incremental));
        EXPECT_TRUE(seam.fired());
    }
    setDiagSink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unable to load file"), std::string::npos) << lines[0];
}

} // namespace
