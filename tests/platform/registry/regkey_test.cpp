/*
 * Checks RegKey against the raw API on a fresh machine root for each test. A path-only RegKey
 * opens or creates the key under the current user's hive in HKEY_USERS, reports whether the key
 * was new, and matches key and value names without regard to case. queryValue fills a caller's
 * buffer, whose length is counted in characters, and falls back to a default. readString returns a
 * string of its own. Both give the default once the key is closed or was never opened.
 */
#include "platform/registry/regkey.h"
#include "regtest.h"

namespace {

using RegKeyTest = RegistryRoot;

TEST_F(RegKeyTest, CreatesUnderCurrentUserAndReportsDisposition)
{
    {
        // A trailing backslash on the path is accepted.
        RegKey key(u"Software\\Ravenquill\\", KEY_ALL_ACCESS);
        ASSERT_TRUE(key.isOpen());
        EXPECT_EQ(key.disposition(), REG_CREATED_NEW_KEY);
        EXPECT_EQ(setValue(key.key(), u"Name", REG_SZ, szBytes(u"value")), ERROR_SUCCESS);
    }
    // Opened with other letter case, the same key is found, so it reports an existing key.
    RegKey again(u"software\\ravenquill", KEY_READ);
    EXPECT_EQ(again.disposition(), REG_OPENED_EXISTING_KEY);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (currentUserSid() + u"\\Software\\Ravenquill").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(queryValue(key, u"name").data, szBytes(u"value"));
    RegCloseKey(key);

    // The moved-from key no longer counts as open, and the new one reads the value.
    RegKey moved(std::move(again));
    EXPECT_FALSE(again.isOpen());
    EXPECT_EQ(moved.readString(u"Name"), u"value");
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    // A closed key reads as the default instead of failing.
    EXPECT_EQ(moved.readString(u"Name", u"closed"), u"closed");
}

TEST_F(RegKeyTest, QueryValueIntoBuffer)
{
    RegKey key(u"Software\\Ravenquill", KEY_ALL_ACCESS);
    ASSERT_EQ(setValue(key.key(), u"Printer", REG_SZ, szBytes(u"Raven PDF")), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.key(), u"NoNul", REG_SZ, bytesOf(u"abc")), ERROR_SUCCESS);
    char16_t buffer[16];

    // Each row gives a buffer length in characters, a default, and the expected return and buffer
    // text. For example, "longer" cut to 3 characters leaves "lo" and its NUL. "Raven PDF" needs
    // 10 characters, so a length of 5 fails and leaves the default in the buffer.
    struct Row {
        const char* why;
        const char16_t* name;
        DWORD length;
        const char16_t* defaultText;
        bool result;
        std::u16string expected;
    } rows[] = {
        {"value read over the default", u"Printer", 16, u"none", true, u"Raven PDF"},
        {"missing value gives the default", u"Missing", 16, u"none", true, u"none"},
        {"default cut to the buffer", u"Missing", 3, u"longer", true, u"lo"},
        {"value longer than the buffer", u"Printer", 5, u"none", false, u"none"},
        {"value stored without its NUL", u"NoNul", 16, u"zzzzzz", true, u"abc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(key.queryValue(row.name, buffer, row.length, row.defaultText), row.result);
        EXPECT_EQ(std::u16string(buffer), row.expected);
    }
    // The buffer may be its own default.
    std::u16string(u"kept").copy(buffer, 5);
    buffer[4] = 0;
    EXPECT_TRUE(key.queryValue(u"Missing", buffer, 16, buffer));
    EXPECT_EQ(std::u16string(buffer), u"kept");

    // A leading backslash keeps the path from opening; queryValue still writes the default before
    // returning false.
    RegKey broken(u"\\bad path", KEY_ALL_ACCESS);
    EXPECT_FALSE(broken.isOpen());
    EXPECT_FALSE(broken.queryValue(u"Printer", buffer, 16, u"dflt"));
    EXPECT_EQ(std::u16string(buffer), u"dflt");
}

TEST_F(RegKeyTest, ReadStringOwnsItsText)
{
    RegKey key(u"Software\\Ravenquill", KEY_ALL_ACCESS);
    // The value is 70000 characters long, more than 16 bits can count.
    std::u16string longText(70000, u'ж');
    ASSERT_EQ(setValue(key.key(), u"Long", REG_SZ, szBytes(longText)), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.key(), u"Expand", REG_EXPAND_SZ, szBytes(u"%TEMP%")), ERROR_SUCCESS);
    EXPECT_EQ(key.readString(u"long"), longText);
    EXPECT_EQ(key.readString(u"Expand", u"x"), u"%TEMP%");
    EXPECT_EQ(key.readString(u"Missing", u"fallback"), u"fallback");
    EXPECT_EQ(key.readString(u"Missing"), u"");
    // A value of another type is no text: the default, not its bytes read as characters.
    const DWORD number = 0x00410041;
    ASSERT_EQ(RegSetValueExW(key.key(), u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    EXPECT_EQ(key.readString(u"Number", u"fallback"), u"fallback");
}

} // namespace
