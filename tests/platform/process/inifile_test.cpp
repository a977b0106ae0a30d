/*
 * Checks GetPrivateProfileSectionW, which returns a section as NUL-separated key=value entries
 * closed by an extra NUL. Section names match regardless of case and surrounding blanks, blanks
 * around keys and values are trimmed, comments and blank lines are dropped, and only the first
 * matching section is read. The count returned includes each entry's NUL but not the final one.
 */
#include "platform/process/inifile.h"

#include "base/text.h"
#include "testfolder.h"

#include <gtest/gtest.h>

namespace {

// The double-NUL-terminated list as one string with "|" for each NUL.
std::u16string shown(const WCHAR* buffer, size_t length)
{
    // Copies length characters and turns each NUL into a bar, so a whole list compares as one
    // string.
    std::u16string text(buffer, length);
    for (char16_t& c : text)
        if (c == 0)
            c = u'|';
    return text;
}

const char iniText[] =
    "; printers of the job\r\n"
    "[General]\r\n"
    "Name=first\r\n"
    "[ Printers ]\r\n"
    "  Default  =  PDF Printer  \r\n"
    "; not an entry\r\n"
    "\r\n"
    "Port=LPT1:\r\n"
    "NoEquals\r\n"
    "Empty=\r\n"
    "[printers]\r\n"
    "Later=ignored\r\n";

class Ini : public ::testing::Test {
protected:
    void SetUp() override { writeText(path_, iniText); }
    TestFolder folder_;
    std::string path_ = folder_ / "job.ini";
};

TEST_F(Ini, SectionAsDoubleNulList)
{
    WCHAR buffer[100];
    const DWORD length = GetPrivateProfileSectionW(u"PRINTERS", buffer, 100, toWide(path_).c_str());
    // length + 1 takes in the closing NUL. Entries of 19, 10, 8 and 6 characters plus one NUL each
    // give 47.
    EXPECT_EQ(shown(buffer, length + 1), u"Default=PDF Printer|Port=LPT1:|NoEquals|Empty=||");
    EXPECT_EQ(length, 47u);
}

TEST_F(Ini, MissingSectionAndFile)
{
    // Only the first two slots are checked; a missing section or a missing file sets both to NUL.
    WCHAR buffer[8] = {u'x', u'x', u'x'};
    EXPECT_EQ(GetPrivateProfileSectionW(u"Nothing", buffer, 8, toWide(path_).c_str()), 0u);
    EXPECT_EQ(shown(buffer, 2), u"||");

    buffer[0] = buffer[1] = u'x';
    EXPECT_EQ(GetPrivateProfileSectionW(u"General", buffer, 8, toWide(folder_ / "absent.ini").c_str()), 0u);
    EXPECT_EQ(getLastError(), winerr::FileNotFound);
    EXPECT_EQ(shown(buffer, 2), u"||");
}

TEST_F(Ini, TooSmallBufferIsCutWithTwoNuls)
{
    WCHAR buffer[12];
    // Twelve slots hold ten characters and two NULs, and the count is 10, the buffer size less
    // two.
    EXPECT_EQ(GetPrivateProfileSectionW(u"Printers", buffer, 12, toWide(path_).c_str()), 10u);
    EXPECT_EQ(shown(buffer, 12), u"Default=PD||");
    EXPECT_EQ(getLastError(), winerr::InsufficientBuffer);
    // Exactly the list plus its final NUL fits.
    WCHAR exact[12];
    // "Name=first" is ten characters; with its NUL and the final NUL it fills all 12, so 11 comes
    // back uncut.
    EXPECT_EQ(GetPrivateProfileSectionW(u"General", exact, 12, toWide(path_).c_str()), 11u);
    EXPECT_EQ(shown(exact, 12), u"Name=first||");
}

TEST_F(Ini, RelativeNameIsInTheRootAndUtf16FilesAreRead)
{
    // UTF-16LE with a BOM, a non-Latin value, in the root folder (the test's RAVENQUILL_ROOT).
    const std::u16string text = u"\uFEFF[Fonts]\r\nTitle=\u0417\u0430\u0433\r\n";
    std::string bytes;
    for (char16_t c : text) {
        // Writing the low byte first gives UTF-16LE.
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    writeText(folder_ / "fonts.ini", bytes);
    WCHAR buffer[32];
    // A bare name is looked up in the root folder, and the byte-order mark makes the file read as
    // UTF-16.
    const DWORD length = GetPrivateProfileSectionW(u"fonts", buffer, 32, u"fonts.ini");
    EXPECT_EQ(shown(buffer, length + 1), u"Title=\u0417\u0430\u0433||");
}

} // namespace
