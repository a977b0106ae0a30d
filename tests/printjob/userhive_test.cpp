#include "printjob/userhive.h"

#include "base/text.h"
#include "platform/process/testfolder.h"
#include "platform/sync/sync.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every case gets a fresh machine: its own root, no domain controller unless it names one, and this
// process's domain-controller block closed.
class UserHive : public ::testing::Test {
protected:
    UserHive() { resetDomainControllerBlock(); }
    ~UserHive() override
    {
        setUserHiveWithoutOpenCurrentUser(false);
        resetDomainControllerBlock();
    }

    static std::u16string readString(HKEY root, const char16_t* subKey, const char16_t* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return u"<no key>";
        char16_t data[64] = {};
        DWORD size = sizeof(data) - sizeof(char16_t);
        const LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::u16string(data) : u"<no value>";
    }

    static void writeString(HKEY key, const char16_t* name, std::u16string_view text)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size() * sizeof(char16_t))),
                  ERROR_SUCCESS);
    }

    static void disableLookup()
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"DisableDomainControllerLookup", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    TestFolder folder_;
    ScopedEnv noController_{"RAVENQUILL_TEST_DOMAIN_CONTROLLER", nullptr};
};

TEST_F(UserHive, OpensTheUsersHiveAndReportsDispositions)
{
    const char16_t* sub = u"Software\\Ravenquill\\Printer";
    {
        UserRegistryKey first = openUserRegistryKey(KEY_ALL_ACCESS, sub);
        ASSERT_TRUE(first);
        EXPECT_EQ(first.disposition(), REG_CREATED_NEW_KEY);
        writeString(first.key(), u"lastfile", u"a.pdf");
    }
    UserRegistryKey again = openUserRegistryKey(KEY_READ, sub);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.disposition(), REG_OPENED_EXISTING_KEY);
    // The same values through the user's hive and through HKEY_CURRENT_USER.
    const std::u16string hive = currentUserSid() + u"\\" + sub;
    EXPECT_EQ(readString(HKEY_USERS, hive.c_str(), u"lastfile"), u"a.pdf");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, sub, u"lastfile"), u"a.pdf");

    // Moving hands the keys over; only the last holder closes them.
    UserRegistryKey moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_EQ(readString(moved.key(), nullptr, u"lastfile"), u"a.pdf");

    UserRegistryKey root = openUserRegistryKey(KEY_READ, nullptr);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.key(), root.root());
    EXPECT_EQ(readString(root.key(), sub, u"lastfile"), u"a.pdf");
}

TEST_F(UserHive, FailedCreateLeavesANullKey)
{
    // An empty path component is not a valid key name.
    UserRegistryKey bad = openUserRegistryKey(KEY_ALL_ACCESS, u"Software\\\\Ravenquill");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.disposition(), 0u);
    EXPECT_EQ(bad.root(), nullptr);
}

TEST_F(UserHive, DisableDomainControllerLookupMattersOnlyWithoutOpenCurrentUser)
{
    {
        HKEY hive = nullptr; // the user's hive exists once its user has logged on
        ASSERT_EQ(RegOpenCurrentUser(KEY_ALL_ACCESS, &hive), ERROR_SUCCESS);
        RegCloseKey(hive);
    }
    disableLookup();
    UserRegistryKey withFunction = openUserRegistryKey(KEY_ALL_ACCESS, u"Software\\A");
    ASSERT_TRUE(withFunction);
    EXPECT_NE(withFunction.root(), HKEY_CURRENT_USER);

    setUserHiveWithoutOpenCurrentUser(true);
    UserRegistryKey disabled = openUserRegistryKey(KEY_ALL_ACCESS, u"Software\\B");
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled.root(), HKEY_CURRENT_USER);

    HKEY machine = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill", 0, KEY_ALL_ACCESS, &machine), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(machine, u"DisableDomainControllerLookup"), ERROR_SUCCESS);
    RegCloseKey(machine);

    // Through the SID of the user: HKEY_USERS\<SID>.
    UserRegistryKey bySid = openUserRegistryKey(KEY_ALL_ACCESS, u"Software\\C");
    ASSERT_TRUE(bySid);
    EXPECT_NE(bySid.root(), HKEY_CURRENT_USER);
    EXPECT_EQ(bySid.disposition(), REG_CREATED_NEW_KEY);
    writeString(bySid.key(), u"v", u"sid");
    EXPECT_EQ(readString(HKEY_USERS, (currentUserSid() + u"\\Software\\C").c_str(), u"v"), u"sid");
}

TEST_F(UserHive, SidLookupFailureGivesNoKeyWithoutOpenCurrentUser)
{
    setUserHiveWithoutOpenCurrentUser(true);
    // The SID is found, but its hive does not exist yet on this fresh machine.
    EXPECT_FALSE(openUserRegistryKey(KEY_READ, u"Software\\C"));
}

// Reads the shared block as another process would.
struct BlockView {
    BlockView()
    {
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 522,
                                     u"Local\\DomainControllerData");
        bytes = mapping ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    }
    ~BlockView()
    {
        if (bytes)
            UnmapViewOfFile(bytes);
        if (mapping)
            CloseHandle(mapping);
    }
    std::u16string name() const
    {
        char16_t text[260] = {};
        std::memcpy(text, bytes + 2, 259 * sizeof(char16_t));
        return text;
    }
    void setName(std::u16string_view text)
    {
        std::memset(bytes + 2, 0, 520);
        std::memcpy(bytes + 2, text.data(), text.size() * sizeof(char16_t));
    }
    HANDLE mapping = nullptr;
    unsigned char* bytes = nullptr;
};

TEST_F(UserHive, DomainControllerThroughTheTestSwitchIsSharedThroughTheBlock)
{
    ScopedEnv controller("RAVENQUILL_TEST_DOMAIN_CONTROLLER", "dc1");
    BlockView block;
    ASSERT_TRUE(block.bytes);
    EXPECT_EQ(block.bytes[0], 0);

    EXPECT_EQ(getDomainControllerName(), u"\\\\dc1");
    EXPECT_EQ(block.bytes[0], 'r');
    EXPECT_EQ(block.name(), u"\\\\dc1");
    // The account is looked up at the controller.
    EXPECT_EQ(getUserSidString(), currentUserSid());

    // Once looked up the name is not asked for again while the block lives.
    ScopedEnv other("RAVENQUILL_TEST_DOMAIN_CONTROLLER", "dc2");
    EXPECT_EQ(getDomainControllerName(), u"\\\\dc1");
}

TEST_F(UserHive, NoDomainControllerGivesAnEmptyNameAndTheLocalSid)
{
    EXPECT_EQ(getDomainControllerName(), u"");
    BlockView block;
    EXPECT_EQ(block.bytes[0], 'r'); // looked up, found nothing: not asked again
    EXPECT_EQ(getUserSidString(), currentUserSid());
}

TEST_F(UserHive, ALookUpInAnotherProcessIsAwaitedWithinTheLimit)
{
    ScopedEnv controller("RAVENQUILL_TEST_DOMAIN_CONTROLLER", "mine");
    BlockView block;
    block.bytes[0] = 'w';
    resetDomainControllerBlock(5, 5000);
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        block.setName(u"\\\\theirs");
        __atomic_store_n(block.bytes, static_cast<unsigned char>('r'), __ATOMIC_RELEASE);
    });
    EXPECT_EQ(getDomainControllerName(), u"\\\\theirs");
    other.join();

    // A look-up that never finishes is given up after the limit: the name is empty, no new look-up.
    block.bytes[0] = 'w';
    resetDomainControllerBlock(5, 100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getDomainControllerName(), u"");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(block.bytes[0], 'w');
}

} // namespace
