/*
 * Tests of the exception type and of the diagnostics: the message's prefix of source base name and
 * line, its UTF-16 copy, the system-error text and code appended to a message, and an assertion
 * that reports through the diagnostics sink and throws instead of exiting.
 */
#include "base/diag.h"
#include "base/ex.h"
#include "base/winerror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Ex, MessageNamesBaseOfSourceAndLine)
{
    struct Row {
        const char* file;
        std::string message;
        std::string expected;
    };
    // The base name is cut after either a backslash or a slash, and a message that already ends in
    // a newline gets no second one.
    const Row rows[] = {
        {"C:\\src\\pdflib\\tok", "expected string", "[tok:349] expected string\n"},
        {"src/pdflib/model/tok.cpp", "expected string", "[tok.cpp:349] expected string\n"},
        {"tok", "expected string", "[tok:349] expected string\n"},
        {"tok", "already ends\n", "[tok:349] already ends\n"},
    };
    for (const auto& r : rows) {
        const Ex e(r.file, 349, r.message);
        EXPECT_EQ(e.getMessage(), r.expected) << r.file;
        EXPECT_STREQ(e.what(), r.expected.c_str());
    }
}

TEST(Ex, WideMessageIsOwnedAndCopiesKeepEverything)
{
    const Ex e("pdfmem", 12, "Datei \xC3\xBC");
    std::u16string a = e.getMessageW();
    std::u16string b = e.getMessageW(); // a second call leaves the first result intact
    EXPECT_EQ(a, u"[pdfmem:12] Datei \u00FC\n");
    EXPECT_EQ(a, b);
    const Ex copy = e;
    EXPECT_EQ(copy.getMessage(), e.getMessage());
    EXPECT_EQ(copy.line(), 12);
}

TEST(Ex, SystemErrorAppendsTextAndCode)
{
    EXPECT_EQ(Ex::fromSystemError("printdoc", 7, "open failed", winerr::FileNotFound).message(),
              "open failed : The system cannot find the file specified. (0x2 / 2)");
    // An unknown code gives an empty text, so two spaces stand before the code in hex and decimal,
    // 0x1234 being 4660.
    EXPECT_EQ(Ex::fromSystemError("printdoc", 7, "open failed", 0x1234).message(), "open failed :  (0x1234 / 4660)");
    EXPECT_EQ(systemErrorText(0x1234), u"Error string not found");
    setLastError(winerr::AccessDenied);
    EXPECT_EQ(lastErrorText(), u"Access is denied.");
}

TEST(Diag, AssertFailedReportsAndThrowsInsteadOfExiting)
{
    std::vector<std::string> lines;
    // The lambda captures `lines` by reference, so the sink is replaced with an empty one before
    // `lines` goes out of scope.
    setDiagSink([&](DiagKind kind, std::string_view text) {
        lines.push_back(std::string(diagKindName(kind)) + " " + std::string(text));
    });
    EXPECT_THROW(assertFailed("src/pdflib/model/tok.cpp", 77), ProgramError);
    outputDebugString("m_nReaders != 0");
    setDiagSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "box Assert failed: file tok.cpp, line 77");
    EXPECT_EQ(lines[1], "debug m_nReaders != 0");
}
