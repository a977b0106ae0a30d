// The shell's print verb through the association table.
#include "pagereel/shellexec.h"

#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/testfolder.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

namespace {

// Writes `value` as the default (unnamed) value of `path` under HKEY_CLASSES_ROOT, creating the
// key when needed. The byte count covers the terminating null at two bytes per UTF-16 unit, so
// "Test.Text" (9 units) is stored as 20 bytes.
void setClassesDefault(const std::u16string& path, const std::u16string& value)
{
    HKEY key = nullptr;
    // A fatal assertion in a void helper returns only from the helper: a failed create skips the
    // write and close, while the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * 2));
    RegCloseKey(key);
}

TEST(ShellExecute, ThePathReplacesItsPlaceholderInsideOneArgument)
{
    using Args = std::vector<std::u16string>;
    // Quotes, blanks and a "%1" inside the path can neither split an argument nor add one.
    const std::u16string path = u"/tmp/a \"b\" %1 c.txt";
    // The quoted "%1" loses its quotes and becomes the whole path as one argument; the quotes,
    // blanks and "%1" inside the path are left as they are.
    EXPECT_EQ(associationArguments(u"\"/usr/bin/app\" \"%1\"", path), (Args{u"/usr/bin/app", path}));
    // A placeholder joined to other text stays inside that argument, so "--file=%1" becomes
    // "--file=" followed by the full path.
    EXPECT_EQ(associationArguments(u"app /p --file=%1", path), (Args{u"app", u"/p", u"--file=" + path}));
    EXPECT_EQ(associationArguments(u"app /print", path), (Args{u"app", u"/print", path})) << "no %1: appended";
}

TEST(ShellExecute, TheAssociationChainAndItsFailures)
{
    // Until .txt is given a ProgID, printing fails with SE_ERR_NOASSOC and sets the matching last
    // error.
    TestFolder machine;
    const std::string file = machine / "Letter.TXT";
    writeText(file, "text");
    EXPECT_EQ(ShellExecuteW(nullptr, u"print", toWide(file).c_str(), nullptr, nullptr, SW_MINIMIZE), SE_ERR_NOASSOC);
    EXPECT_EQ(getLastError(), winerr::NoAssociation);

    setClassesDefault(u".txt", u"Test.Text");
    // The extension key names a ProgID, but with no shell\print\command under it the lookup gives
    // an empty command.
    EXPECT_EQ(associatedCommand(toWide(file), u"print"), u"") << "a ProgID without the verb";
    setClassesDefault(u"Test.Text\\shell\\print\\command", u"/bin/true \"%1\"");
    EXPECT_EQ(associatedCommand(toWide(file), u"print"), u"/bin/true \"%1\"") << "extensions ignore case";
    EXPECT_EQ(associatedCommand(toWide(file), u"open"), u"");
    // In the ShellExecute convention a result above 32 means success; /bin/true exits at once.
    EXPECT_GT(ShellExecuteW(nullptr, u"print", toWide(file).c_str(), nullptr, nullptr, SW_MINIMIZE), 32);

    // A document that does not exist gives SE_ERR_FNF even though .txt now has a print command.
    EXPECT_EQ(ShellExecuteW(nullptr, u"print", toWide(machine / "missing.txt").c_str(), nullptr, nullptr, 0),
              SE_ERR_FNF);
    // A command whose program does not exist gives the same SE_ERR_FNF as a missing document.
    setClassesDefault(u"Test.Text\\shell\\print\\command", u"/no/such/program \"%1\"");
    EXPECT_EQ(ShellExecuteW(nullptr, u"print", toWide(file).c_str(), nullptr, nullptr, 0), SE_ERR_FNF);
}

} // namespace
