// The Pdf class inside a test program: its members through the dispatch table, what they write
// (checked by the peer tools), their failure texts, the failure log and the debugger lines, and
// conversion into the document through the printing-tool stand-in.
#include "server/converter.h"
#include "server/converterclass.h"
#include "server/cpdf.h"
#include "server/pdfclass.h"

#include "base/text.h"
#include "minimalpdf.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/security/standardcrypt.h"
#include "printjob/appdata.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace ravenhost;

// The macro joins tool with " missing" as adjacent literals, so tool must be a string literal. Its
// bare if lets the skip sit as one statement.
#define REQUIRE_PEER(tool)                                                                                        \
    if (!havePeer(tool))                                                                                          \
    GTEST_SKIP() << tool " missing"

class PdfClass : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        fs::create_directories(path("bin"));
        fs::copy_file(RQVANESTUB_PATH, path("bin/vanecaster"));
        setProgramFolderForTest(toWide(path("bin")));
        // Failures are logged to this path, which is read from the machine key; the space in the
        // name is part of what is tested.
        setMachineString(u"logFile", toWide(path("failures log.txt")));
        // Three one-page PDFs whose text is their own name, so pdftotext can tell which pages
        // ended up in a result.
        for (const char* name : {"one", "two", "three"})
            writeText(path(std::string(name) + ".pdf"), minimalPdf(toWide(name), 210, 297));
        // Clears the class-wide last error, so text from an earlier test cannot show up in this
        // test's messages.
        Pdf::setLastErrorMessage(std::nullopt);
        object_ = createPdfObject();
    }
    void TearDown() override { setProgramFolderForTest(u""); }

    static void setMachineString(const char16_t* name, const std::u16string& value)
    {
        HKEY key = nullptr;
        // The key path ends with a backslash, as the member functions look it up.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator; char16_t takes two bytes, so "ab" is
        // stored as 6.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * 2));
        RegCloseKey(key);
    }

    // Calls a member by its dispatch id; the HRESULT must be S_OK unless `expected` says otherwise.
    Variant call(DISPID id, std::vector<Variant> args = {}, MemberKind kind = MemberKind::Method,
                 HRESULT expected = S_OK)
    {
        return callOn(object_, id, std::move(args), kind, expected);
    }
    // Static, so it can call members on objects other than object_, including from other threads.
    static Variant callOn(const ObjectRef& object, DISPID id, std::vector<Variant> args,
                          MemberKind kind = MemberKind::Method, HRESULT expected = S_OK)
    {
        Variant result;
        ErrorInfo error;
        EXPECT_EQ(dispatchCall(*object, id, kind, std::move(args), result, error), expected) << id;
        return result;
    }
    int32_t run(DISPID id, std::vector<Variant> args = {}) { return call(id, std::move(args)).asLong(); }
    static Variant s(const std::string& text) { return Variant(toWide(text)); }
    static Variant n(int32_t value) { return Variant(value); }
    // Member 7 is getErrorMessage.
    std::string message() { return toNarrow(call(7).asBstr()); }
    std::string log() const { return readText(path("failures log.txt")); }
    static void expectChecked(const std::string& file, const std::string& password = "")
    {
        // Runs the qpdf check, with the user password when one is given; exit code 0 means the
        // file passed.
        const QpdfCheck check = qpdfCheck(file, password);
        EXPECT_EQ(check.exitCode, 0) << file << "\n" << check.output;
    }

    ObjectRef object_;
};

TEST_F(PdfClass, DocumentMembersWriteWhatThePeersRead)
{
    REQUIRE_PEER("qpdf");
    REQUIRE_PEER("pdfinfo");
    REQUIRE_PEER("pdftotext");
    EXPECT_EQ(run(1, {s(path("one.pdf"))}), 1);
    EXPECT_EQ(run(3, {s(path("two.pdf"))}), 1);
    EXPECT_EQ(run(3, {s(path("three.pdf"))}), 1);
    // Member 5 answers the page count: one opened page and two appended pages.
    EXPECT_EQ(run(5), 3);
    EXPECT_EQ(run(4, {n(1)}), 1) << "deletePage counts from 0: the second page goes";
    EXPECT_EQ(run(5), 2);
    // Member 12 sets a document information entry. The non-ASCII value must come back through
    // pdfinfo unchanged.
    EXPECT_EQ(run(12, {s("Title"), s("Straße report")}), 1);
    // two.pdf goes in as stationery, which is why its text is found below even though the second
    // page was deleted.
    EXPECT_EQ(run(6, {s(path("two.pdf")), n(1), n(2), n(1)}), 1);
    const std::string plain = path("plain.pdf");
    EXPECT_EQ(run(2, {s(plain)}), 1) << message();
    expectChecked(plain);
    EXPECT_EQ(pageCountOf(pdfinfoPages(plain, 0)), 2);
    EXPECT_NE(runPeer("pdfinfo '" + plain + "'").output.find("Straße report"), std::string::npos);
    const std::string text = runPeer("pdftotext '" + plain + "' -").output;
    EXPECT_NE(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("three"), std::string::npos);
    EXPECT_NE(text.find("two"), std::string::npos) << "the deleted page is gone, the stationery's text is there";

    // The same document is laid out again with the A4 arguments, so the saved file has one page
    // where the document had two.
    EXPECT_EQ(run(8, {s("A4"), n(2), n(10), n(1)}), 1) << message();
    const std::string nup = path("nup.pdf");
    EXPECT_EQ(run(2, {s(nup)}), 1) << message();
    expectChecked(nup);
    EXPECT_EQ(pageCountOf(pdfinfoPages(nup, 0)), 1);
    // Member 13 compares two files: 1 for the same file, 0 when the files differ.
    EXPECT_EQ(run(13, {s(path("one.pdf")), s(path("one.pdf"))}), 1);
    EXPECT_EQ(run(13, {s(path("one.pdf")), s(nup)}), 0);
    EXPECT_EQ(call(14, {n(300), n(400)}).asBool(), 1) << "addPage answers 1, not VARIANT_TRUE";
    EXPECT_EQ(log(), "") << "nothing failed";
}

TEST_F(PdfClass, FailuresGiveTheirTextAndALogLine)
{
    const struct {
        const char* what;
        std::function<Variant()> call;
        std::string message;
        const char* logLine;
    } rows[] = {
        {"saveAs before open", [this] { return call(2, {s(path("out.pdf"))}); },
         "Cant save PDF object to a file as its empty", "saveAs"},
        {"open of a missing file", [this] { return call(1, {s(path("none.pdf"))}); },
         "Could not open [" + path("none.pdf") + "], Last error [The system cannot find the file specified.]", "open"},
        {"attachFiles without a list",
         [this] { return call(23, {s(path("one.pdf")), s(""), s(path("o.pdf")), s("")}); },
         "Invalid or missing list of files to attach", "attachFiles"},
        {"two invoices",
         [this] {
             return call(23, {s(path("one.pdf")), s("a/ZUGFeRD-invoice.xml;b/ZUGFeRD-invoice.xml"),
                                s(path("o.pdf")), s("BASIC")});
         },
         "Greater than one ZUGFeRD attachment", "attachFiles"},
        {"no xml", [this] { return call(23, {s(path("one.pdf")), s("a.txt"), s(""), s("BASIC")}); },
         "Missing ZUGFeRD xml file attachment", "attachFiles"},
        {"two xml files",
         [this] { return call(23, {s(path("one.pdf")), s("a.xml;b.xml"), s(""), s("BASIC")}); },
         "More than one xml file which may be the ZUGFeRD attachment", "attachFiles"},
        {"invoice of another extension",
         [this] {
             // The log line for this member carries its last argument after the name; the debugger
             // lines checked after the loop must hold it in UTF-8.
             return call(24, {s(path("one.pdf")), s("invoice.txt"), s(""), s(""), s(""), s(""), s("BASIC"),
                                s("Data"), s("Straße-7")});
         },
         "One file only, it must be the ZUGFeRD xml attachment", "attachZugferdInvoice Straße-7"},
        {"invoice without relationship",
         [this] {
             return call(24, {s(path("one.pdf")), s("i.xml"), s(""), s(""), s(""), s(""), s("BASIC"), s(""),
                                s("9")});
         },
         "ZUGFeRDtype relationship required", "attachZugferdInvoice 9"},
        {"information without its description",
         [this] {
             // With an empty argument the log line still keeps the space after the name.
             return call(25, {s(path("one.pdf")), s("a.csv"), s(""), s(""), s(""), s("x"), s(""), s(""),
                                s("BASIC"), s("Data"), s("9"), n(0)});
         },
         "attachFileDescription required", "attachZugferdInformation "},
        {"null converter", [this] { return call(17, {s(path("one.pdf")), Variant(ObjectRef())}); },
         "invalid parameter, null Converter object", "convertThenAppend"},
        {"converter of another class",
         [this] { return call(17, {s(path("one.pdf")), Variant(createPdfObject())}); },
         "Unable to create Cconverter object, QueryInterface failed", "convertThenAppend"},
        {"addImage", [this] {
             // Unlike the other texts, this one carries a prefix and a newline.
             return call(20, {n(1), s("x.bmp"), n(0), n(0), n(9), n(9), s("RGB")});
         },
         "Error: cpdf line 860 - not currently supported in this version of Ravenquill SDK\n", "addImage"},
    };
    // Each row starts with no log file, so the log then holds exactly that row's line, and o.pdf
    // must never be written.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(path("failures log.txt"));
        EXPECT_EQ(row.call().asLong(), 0);
        EXPECT_EQ(message(), row.message);
        EXPECT_EQ(log(), std::string(row.logLine) + "\n") << "the log holds the name and nothing else, in UTF-8";
        EXPECT_FALSE(fs::exists(path("o.pdf")));
    }
    // diag_ holds the debugger lines collected while the test ran.
    const auto debug = diag_.lines();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "attachZugferdInvoice Straße-7"), debug.end())
        << "debugger lines are UTF-8";
}

// getErrorMessage answers the object's own last failure: members whose failure left no text of its
// own (a file that is missing, addImage, a conversion that failed) give this failure's text, though
// the object failed before and another object fails in between, writing the process's error log.
TEST_F(PdfClass, EachObjectAnswersItsOwnLastFailure)
{
    const std::string missing = path("missing.pdf");
    const std::string couldNotOpen =
        "Could not open [" + missing + "], Last error [The system cannot find the file specified.]";
    const std::string notSupported =
        "Error: cpdf line 860 - not currently supported in this version of Ravenquill SDK\n";
    // Shared by two rows, one on an empty object and one on an object with a document; both must
    // give the same text.
    auto addImage = [](const ObjectRef& o) { return callOn(o, 20, {n(1), s("x.bmp"), n(0), n(0), n(9), n(9), s("")}); };
    const struct {
        const char* what;
        bool withDocument;
        std::function<Variant(const ObjectRef&)> fail;
        std::string message; // a text the answer holds
    } rows[] = {
        {"open of a missing file", false, [&](const ObjectRef& o) { return callOn(o, 1, {s(missing)}); },
         couldNotOpen},
        {"append of a missing file to a document", true, [&](const ObjectRef& o) { return callOn(o, 3, {s(missing)}); },
         couldNotOpen},
        {"append of a missing file as the document", false,
         [&](const ObjectRef& o) { return callOn(o, 3, {s(missing)}); }, couldNotOpen},
        {"comparison with a missing file", true,
         [&](const ObjectRef& o) { return callOn(o, 13, {s(path("one.pdf")), s(missing)}); }, couldNotOpen},
        {"addImage", false, addImage, notSupported},
        {"addImage on a document", true, addImage, notSupported},
        {"convertThenAppend whose conversion fails", true,
         [&](const ObjectRef& o) { return callOn(o, 17, {s(path("gone.doc")), Variant(createConverterObject())}); },
         "Error: converter line 189 - File does not exist [" + path("gone.doc") + "]"},
        {"deletePage of a page the document lacks", true, [&](const ObjectRef& o) { return callOn(o, 4, {n(7)}); },
         "invalid page number 7:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ObjectRef mine = createPdfObject();
        // The rows that need a document open one first, so their failure happens with a document
        // in place.
        if (row.withDocument) {
            ASSERT_EQ(callOn(mine, 1, {s(path("one.pdf"))}).asLong(), 1);
        }
        // deletePage 99 fails first, so a member whose own failure left no text would still show
        // this older text.
        EXPECT_EQ(callOn(mine, 4, {n(99)}).asLong(), 0) << "an earlier failure of the same object";
        EXPECT_EQ(row.fail(mine).asLong(), 0);
        ObjectRef other = createPdfObject();
        // Another object fails in between, and a line is written to the process's error log.
        // Neither may change mine's answer.
        EXPECT_EQ(callOn(other, 2, {s(path("other.pdf"))}).asLong(), 0);
        debugLog("%s", "Error: another caller's line in the process's error log\n");

        const std::string text = toNarrow(callOn(mine, 7, {}).asBstr());
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
        EXPECT_EQ(toNarrow(callOn(other, 7, {}).asBstr()), "Cant save PDF object to a file as its empty");
    }
    EXPECT_EQ(toNarrow(callOn(createPdfObject(), 7, {}).asBstr()), "") << "an object that never failed has no message";
}

TEST_F(PdfClass, AttachFilesTrimsTheListAndNamesOneInvoice)
{
    REQUIRE_PEER("pdfdetach");
    REQUIRE_PEER("qpdf");
    writeText(path("notes.txt"), "notes\n");
    fs::create_directories(path("in"));
    writeText(path("in/ZUGFeRD-invoice.xml"), "<invoice/>\n");
    writeText(path("data.csv"), "a;b\n");
    // The entries are separated by semicolons and padded with spaces, a tab and CRLF, and the list
    // ends with empty entries. Only the three real files may be embedded.
    const std::string list = path("notes.txt") + "; \t" + path("in/ZUGFeRD-invoice.xml") + " \r\n;" +
                             path("data.csv") + ";;";
    const std::string out = path("attached.pdf");
    EXPECT_EQ(run(23, {s(path("one.pdf")), s(list), s(out), s("BASIC")}), 1) << message();
    expectChecked(out);
    const std::string listed = runPeer("pdfdetach -list '" + out + "'").output;
    EXPECT_NE(listed.find("3 embedded files"), std::string::npos) << listed;
    for (const char* name : {"notes.txt", "data.csv"})
        EXPECT_NE(listed.find(name), std::string::npos) << listed;

    const std::string invoiceOut = path("invoice.pdf");
    // The upper-case name and extension check that the xml test ignores case.
    fs::copy_file(path("in/ZUGFeRD-invoice.xml"), path("in/INVOICE.XML"));
    EXPECT_EQ(run(24, {s(path("two.pdf")), s(path("in/INVOICE.XML")), s(invoiceOut), s("invoice.XML"),
                       s("The invoice"), s(""), s("BASIC"), s("Alternative"), s("1")}),
              1)
        << message();
    expectChecked(invoiceOut);
    EXPECT_NE(runPeer("pdfdetach -list '" + invoiceOut + "'").output.find("1 embedded files"), std::string::npos);
}

TEST_F(PdfClass, EncryptionFlagsAndPasswords)
{
    REQUIRE_PEER("qpdf");
    REQUIRE_PEER("pdfinfo");
    const struct {
        std::vector<int32_t> args;
        int32_t flags;
    } flagRows[] = {
        {{1, 1, 1, 1}, -4},
        {{0, 0, 0, 0}, -64},
        {{1, 0, 0, 0}, -60},
        {{0, 0, 0, 0, 0, 0, 0, 0}, -3904},
        {{1, 1, 1, 1, 1, 1, 1, 1}, -4},
        {{0, 0, 0, 0, 0, 0, 0, 1}, -3904 | 2048},
    };
    // Four arguments call member 9 and eight call member 10. Each answers the permission flags the
    // arguments build.
    for (const auto& row : flagRows) {
        std::vector<Variant> args(row.args.begin(), row.args.end());
        EXPECT_EQ(call(row.args.size() == 4 ? 9 : 10, args).asLong(), row.flags);
    }

    ASSERT_EQ(run(1, {s(path("one.pdf"))}), 1);
    const std::string rc40 = path("rc40.pdf");
    // Member 11 encrypts: output, user password, owner password, flags and key size. A key size of
    // 40 gives revision 2.
    EXPECT_EQ(run(11, {s(rc40), s("user"), s("owner"), n(-60), n(40)}), 1) << message();
    expectChecked(rc40, "user");
    const std::string shown = runPeer("qpdf --password=user --show-encryption '" + rc40 + "'").output;
    EXPECT_NE(shown.find("R = 2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("print low resolution: allowed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("modify other: not allowed"), std::string::npos) << shown;

    const std::string rc128 = path("rc128.pdf");
    // The key size 56 is neither 40 nor 128, and it still gives the 128-bit revision 3, as the
    // check's message says.
    EXPECT_EQ(run(11, {s(rc128), s("café"), s("owner"), n(-3904 | 2048 | 4), n(56)}), 1) << message();
    const std::string shown128 = runPeer("qpdf --password=café --show-encryption '" + rc128 + "'").output;
    EXPECT_NE(shown128.find("R = 3"), std::string::npos) << "any size but 40 is 128 bits\n" << shown128;
    EXPECT_NE(shown128.find("print high resolution: allowed"), std::string::npos) << shown128;
    EXPECT_NE(shown128.find("extract for any purpose: not allowed"), std::string::npos) << shown128;
    expectChecked(rc128, "café");
    EXPECT_EQ(pageCountOf(pdfinfoPages(rc128, 0, "caf\xE9")), 1) << "the password is the Windows-1252 byte";
    EXPECT_EQ(pageCountOf(pdfinfoPages(rc128, 0, "café")), -1) << "the UTF-8 bytes are another password";

    // Ω is outside Windows-1252, so encryption fails and no file is written.
    EXPECT_EQ(run(11, {s(path("omega.pdf")), s("Ω"), s(""), n(-4), n(128)}), 0);
    EXPECT_NE(message().find("A password may hold only characters of the Windows-1252 character set"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(path("omega.pdf")));
}

// Opening takes the same bytes: a password callback that converts with passwordBytes opens a file
// whose non-ASCII user password another tool set.
TEST_F(PdfClass, AnOpenedDocumentTakesTheSamePasswordBytes)
{
    REQUIRE_PEER("qpdf");
    // Authenticates with the bytes passwordBytes makes from the UTF-16 password, and asks for no
    // owner rights.
    struct Callback : PasswordCallback {
        bool accept(PdfCrypt& handler) override
        {
            return handler.authenticateUserPassword(StandardPdfCrypt::passwordBytes(u"café"));
        }
        bool ownerRights(PdfCrypt&) override { return false; }
    } callback;
    const std::string locked = path("cafe.pdf");
    ASSERT_EQ(runPeer("qpdf --encrypt café owner 128 --use-aes=y -- '" + path("one.pdf") + "' '" + locked + "'")
                  .exitCode,
              0);
    // Uses the library's Pdf directly, so the callback can be passed to open.
    Pdf pdf;
    EXPECT_TRUE(pdf.open(locked, &callback)) << toNarrow(Pdf::lastErrorMessage().value_or(u""));
    EXPECT_EQ(pdf.getNumPages(), 1);
}

TEST_F(PdfClass, EncryptedInputs)
{
    REQUIRE_PEER("qpdf");
    REQUIRE_PEER("pdfdetach");
    const std::string aes = path("aes.pdf");
    ASSERT_EQ(runPeer("qpdf --encrypt '' owner 128 --use-aes=y -- '" + path("one.pdf") + "' '" + aes + "'").exitCode,
              0);
    // 7 and 256 share no factor, so every 256 consecutive values of i give all 256 byte values,
    // zero included. The payload is therefore binary and must come back byte for byte.
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload += char(i * 7 % 256);
    writeText(path("payload.bin"), payload);
    const std::string out = path("aes-attached.pdf");
    EXPECT_EQ(run(23, {s(aes), s(path("payload.bin")), s(out), s("")}), 1) << message();
    expectChecked(out);
    fs::create_directories(path("detached"));
    // pdfdetach -saveall writes into the current folder, hence the cd into "detached".
    ASSERT_EQ(runPeer("cd '" + path("detached") + "' && pdfdetach -saveall '" + out + "'").exitCode, 0);
    EXPECT_EQ(readText(path("detached/payload.bin")), payload);

    const std::string locked = path("locked.pdf");
    // The owner password forbids modification, and no password can be asked for, so appending this
    // file must fail.
    ASSERT_EQ(runPeer("qpdf --encrypt '' owner 128 --use-aes=y --modify=none -- '" + path("two.pdf") + "' '" + locked + "'")
                  .exitCode,
              0);
    ASSERT_EQ(run(1, {s(path("one.pdf"))}), 1);
    ASSERT_EQ(run(3, {s(path("three.pdf"))}), 1);
    EXPECT_EQ(run(3, {s(locked)}), 0);
    EXPECT_NE(message().find("Cannot enter password"), std::string::npos)
        << "without a password to ask for, the permission cannot be lifted: " << message();
    EXPECT_EQ(run(5), 2) << "the open document keeps its pages";
}

TEST_F(PdfClass, ConvertThenAppendUsesAFreshTemporaryFile)
{
    ObjectRef converter = createConverterObject();
    ASSERT_EQ(run(1, {s(path("one.pdf"))}), 1);
    // Member 17 converts two.pdf with the converter object and appends the result to the open
    // document.
    EXPECT_EQ(run(17, {s(path("two.pdf")), Variant(converter)}), 1) << message();
    EXPECT_EQ(run(5), 2);

    // A stray file of the name pattern is never taken over or deleted.
    const std::string folder = toNarrow(getAppDataFolder());
    // Writes stray files tmp0, tmp97 and so on up to tmp32689, 338 files in all, that follow the
    // temporary name pattern.
    for (int i = 0; i < 32768; i += 97)
        writeText(folder + "/tmp" + std::to_string(i) + ".pdf", "keep");
    writeText(path("notes.txt"), "not a PDF file\n");
    EXPECT_EQ(run(17, {s(path("notes.txt")), Variant(converter)}), 0) << "converted, but the append fails";
    EXPECT_EQ(run(5), 2);
    EXPECT_NE(log().find("convertThenAppend\n"), std::string::npos);
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++left;
        EXPECT_EQ(readText(entry.path()), "keep") << entry.path();
    }
    // (32768 + 96) / 97 is 338, the number of strays; any file beyond them would be a temporary
    // file left behind.
    EXPECT_EQ(left, (32768 + 96) / 97u) << "the temporary file is gone";
}

// Two conversions at the same moment each get a file of their own: a name picked by seeding a shared
// generator from the clock would be the same for both, and one would append the other's pages.
TEST_F(PdfClass, ConcurrentConversionsKeepTheirOwnFiles)
{
    REQUIRE_PEER("pdftotext");
    // Each conversion sleeps 300 ms, so the two overlap in time.
    ScopedEnv slow("RQ_VANESTUB_ACT", "sleep:300");
    const char* inputs[] = {"two", "three"};
    std::vector<ObjectRef> objects;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        objects.push_back(createPdfObject());
        ASSERT_EQ(callOn(objects[i], 1, {s(path("one.pdf"))}).asLong(), 1);
    }
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Each thread uses its own Pdf object and its own converter object.
            EXPECT_EQ(callOn(objects[i], 17, {s(path(std::string(inputs[i]) + ".pdf")),
                                              Variant(createConverterObject())})
                          .asLong(),
                      1);
        });
    for (auto& t : threads)
        t.join();
    // Each saved document must hold its own input's text and not the other thread's.
    for (int i = 0; i < 2; ++i) {
        const std::string out = path("converted-" + std::to_string(i) + ".pdf");
        ASSERT_EQ(callOn(objects[i], 2, {s(out)}).asLong(), 1);
        const std::string text = runPeer("pdftotext '" + out + "' -").output;
        EXPECT_NE(text.find(inputs[i]), std::string::npos) << text;
        EXPECT_EQ(text.find(inputs[1 - i]), std::string::npos) << text;
    }
}

TEST_F(PdfClass, ProcessTimeoutIsOneValueForEveryObject)
{
    const int32_t old = processTimeoutMS();
    ObjectRef other = createPdfObject();
    // Member 21 is the process time-out. Set on one object, it reads the same on another and
    // through processTimeoutMS.
    call(21, {n(1234)}, MemberKind::PropertyPut);
    EXPECT_EQ(callOn(other, 21, {}, MemberKind::PropertyGet).asLong(), 1234);
    EXPECT_EQ(processTimeoutMS(), 1234);
    // The value is shared process-wide, so it is restored for later tests.
    setProcessTimeoutMS(old);
}

// Failures on many threads while each reads the message back: every read is its own object's whole
// message (the sanitizers catch a read of freed text).
TEST_F(PdfClass, MessagesAreOwnedCopies)
{
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            ObjectRef mine = createPdfObject();
            for (int i = 0; i < 200; ++i) {
                // Odd threads fail saveAs on an empty object; even threads fail convertThenAppend
                // with a null converter. Each failure has a fixed text.
                callOn(mine, t % 2 ? 2 : 17, t % 2 ? std::vector<Variant>{s("x.pdf")}
                                                   : std::vector<Variant>{s("x.doc"), Variant(ObjectRef())});
                const std::string text = toNarrow(callOn(mine, 7, {}).asBstr());
                if (text != (t % 2 ? "Cant save PDF object to a file as its empty"
                                   : "invalid parameter, null Converter object")) {
                    ++bad;
                    ADD_FAILURE() << text;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
