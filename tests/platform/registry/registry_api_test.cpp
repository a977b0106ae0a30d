/*
 * Tests a registry API with Windows semantics, stored in files under RAVENQUILL_ROOT. Keys are
 * reached through HKEY handles from the predefined hives and are created, opened, enumerated and
 * deleted; values are set, queried and enumerated with the Windows rules for sizes, short buffers
 * and error codes. Key and value names compare without regard to case, including non-ASCII
 * letters. The RegistryRoot fixture provides root_, the test's root folder, along with helpers
 * used throughout: touchKey returns a creation disposition or 0 on failure, setValue and
 * queryValue wrap setting and querying, and szBytes and bytesOf build the value bytes. The tests
 * also cover deleted-key handles, access rights, a read-only machine hive, file modes, another
 * process, and several threads working at once.
 */
#include "base/text.h"
#include "regtest.h"

#include <algorithm>
#include <array>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using RegistryApi = RegistryRoot;

// Each row runs after the previous rows, on the same machine.
TEST_F(RegistryApi, CreateAndOpenDispositions)
{
    // A path is split at backslashes and every missing parent is created, so the
    // "software\\RAVENQUILL" row finds a parent made by the first row. A trailing backslash is
    // accepted. A leading or doubled backslash creates an empty name, which is refused with
    // ERROR_BAD_PATHNAME. Case folding also covers letters such as Ä and П.
    struct Row {
        const char* why;
        const char16_t* path;
        LONG create;
        DWORD disposition;
    } rows[] = {
        {"new key with missing parents", u"Software\\Ravenquill\\Settings", ERROR_SUCCESS, REG_CREATED_NEW_KEY},
        {"same key again", u"Software\\Ravenquill\\Settings", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"other case", u"SOFTWARE\\ravenquill\\SETTINGS", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"a parent made on the way", u"software\\RAVENQUILL", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"trailing backslash", u"Software\\Ravenquill\\Settings\\", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"non-ASCII letters fold", u"Software\\ÄÖÜ Привет", ERROR_SUCCESS, REG_CREATED_NEW_KEY},
        {"their other case", u"software\\äöü пРИВЕТ", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY},
        {"leading backslash", u"\\Software", ERROR_BAD_PATHNAME, 0},
        {"empty name inside", u"Software\\\\Ravenquill", ERROR_BAD_PATHNAME, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, row.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  row.create);
        // A refused create leaves disposition at 0 and key at null.
        EXPECT_EQ(disposition, row.disposition);
        EXPECT_EQ(key != nullptr, row.create == ERROR_SUCCESS);
        // Closing a null key returns ERROR_INVALID_HANDLE, so this one check fits both the created
        // and the refused rows.
        EXPECT_EQ(RegCloseKey(key), key ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    }

    // longName.substr(1) is exactly REG_MAX_KEY_NAME characters and is accepted; the full string
    // is one over, so touchKey fails and returns 0.
    std::u16string longName(REG_MAX_KEY_NAME + 1, u'x');
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, longName.substr(1).c_str()), REG_CREATED_NEW_KEY);
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, longName.c_str()), 0u);

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\ravenquill\\settings", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A handle is invalid after its first close, so closing it again fails.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A failed open sets the output key to null.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Ravenquill", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "hives are apart";
}

TEST_F(RegistryApi, EachValueTypeRoundTripsWithCaseInsensitiveNames)
{
    // The bytes are stored and returned unchanged, so each row must come back with its own type
    // and exactly its bytes.
    const BYTE dword[] = {0x2A, 0, 0, 0};
    const BYTE qword[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        const char16_t* name;
        const char16_t* otherCase;
        DWORD type;
        std::vector<BYTE> data;
    } rows[] = {
        {u"Text", u"TEXT", REG_SZ, szBytes(u"héllo wörld €")},
        {u"Path", u"path", REG_EXPAND_SZ, szBytes(u"%HOME%\\out")},
        {u"List", u"lIST", REG_MULTI_SZ, bytesOf(std::u16string_view(u"one\0two\0\0", 9))},
        {u"Count", u"count", REG_DWORD, {dword, dword + 4}},
        {u"Blob", u"BLOB", REG_BINARY, {0, 1, 0, 255, 0}},
        {u"Big", u"big", REG_QWORD, {qword, qword + 8}},
        {u"Empty", u"EMPTY", REG_BINARY, {}},
        {u"Ünïcode", u"üNÏCODE", REG_SZ, szBytes(u"x")},
        {u"", nullptr, REG_SZ, szBytes(u"default value")},
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Types", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (const Row& row : rows)
        ASSERT_EQ(setValue(key, row.name, row.type, row.data), ERROR_SUCCESS);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type);
        // Every value was set first and is now read back under its other spelling, so a match
        // shows the lookup folds case.
        Queried q = queryValue(key, row.otherCase);
        EXPECT_EQ(q.rc, ERROR_SUCCESS);
        EXPECT_EQ(q.type, row.type);
        EXPECT_EQ(q.data, row.data);
    }
    // Setting under another case replaces the value (one value, the first spelling kept).
    ASSERT_EQ(setValue(key, u"TEXT", REG_SZ, szBytes(u"new")), ERROR_SUCCESS);
    EXPECT_EQ(queryValue(key, u"text").data, szBytes(u"new"));
    char16_t name[32];
    DWORD cch = 32;
    // On input cch is the buffer length in characters; on output it is the name's length without
    // the NUL. Index 0 still reads "Text", so the earlier update kept the stored name.
    ASSERT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Text");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApi, SizeQueriesAndShortBuffers)
{
    ASSERT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\S"), REG_CREATED_NEW_KEY);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\S", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"Name", REG_SZ, szBytes(u"abc")), ERROR_SUCCESS); // 8 bytes with the NUL

    DWORD type = 0, size = 0;
    // A null data pointer asks only for the type and size. Three characters plus a NUL are 4
    // UTF-16 units, which makes 8 bytes.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS) << "null data asks the size";
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);

    BYTE buffer[16] = {};
    size = 6;
    // 6 bytes is too small, so the call returns ERROR_MORE_DATA and puts the 8 bytes needed into
    // size.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u) << "the size needed";
    size = 8;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, buffer, &size), ERROR_SUCCESS) << "exact fit";
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 8), szBytes(u"abc"));
    // With a larger buffer, size is cut down to the 8 bytes actually written.
    size = 16;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u) << "the size read";
    // A data buffer without a size pointer is refused, because its length would be unknown.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"Other", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A null name asks for the default value, which this key does not have.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
        << "no default value yet";
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApi, MaximumValueSize)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Big", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> data(REG_DEFAULT_MAX_VALUE_SIZE, 7);
    EXPECT_EQ(setValue(key, u"AtLimit", REG_BINARY, data), ERROR_SUCCESS);
    EXPECT_EQ(queryValue(key, u"AtLimit").data, data);
    data.push_back(7);
    EXPECT_EQ(setValue(key, u"OverLimit", REG_BINARY, data), ERROR_INVALID_PARAMETER);
    // After the limit is lowered to 4, the 4-byte value is accepted and a 5-byte replacement is
    // refused, leaving the old 4 bytes in place.
    setRegistryMaxValueSize(4);
    EXPECT_EQ(setValue(key, u"Small", REG_BINARY, {1, 2, 3, 4}), ERROR_SUCCESS);
    EXPECT_EQ(setValue(key, u"Small", REG_BINARY, {1, 2, 3, 4, 5}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(queryValue(key, u"Small").data, (std::vector<BYTE>{1, 2, 3, 4})) << "a refused set changes nothing";
    EXPECT_EQ(queryValue(key, u"OverLimit").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApi, DeleteValueKeyAndTree)
{
    // The tree is T with A\Deep, B and C; deep stays open on Software\T\A\Deep while its parents
    // are deleted.
    for (auto path : {u"Software\\T\\A\\Deep", u"Software\\T\\B", u"Software\\T\\C"})
        ASSERT_EQ(touchKey(HKEY_LOCAL_MACHINE, path), REG_CREATED_NEW_KEY);
    HKEY t = nullptr, deep = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_ALL_ACCESS, &t), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(t, u"A\\Deep", 0, KEY_ALL_ACCESS, &deep), ERROR_SUCCESS);
    ASSERT_EQ(setValue(t, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(setValue(deep, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    // The value is deleted under another case. The second delete finds nothing.
    EXPECT_EQ(RegDeleteValueW(t, u"v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(t, u"v"), ERROR_FILE_NOT_FOUND);
    // RegDeleteKeyW refuses A because it holds Deep, but removes B, which has no subkeys.
    // RegDeleteTreeW then removes A together with Deep.
    EXPECT_EQ(RegDeleteKeyW(t, u"A"), ERROR_ACCESS_DENIED) << "a key with subkeys";
    EXPECT_EQ(RegDeleteKeyW(t, u"b"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(t, u"B"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(t, u"a"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(t, u"A", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

    // A handle of a deleted key fails from then on; a new key of the same name is a new key.
    EXPECT_EQ(queryValue(deep, u"V").rc, ERROR_KEY_DELETED);
    EXPECT_EQ(setValue(deep, u"V", REG_DWORD, {2, 0, 0, 0}), ERROR_KEY_DELETED);
    // The recreated A\Deep is a different key, so the old deep handle still reports
    // ERROR_KEY_DELETED and does not attach to it.
    EXPECT_EQ(touchKey(t, u"A\\Deep"), REG_CREATED_NEW_KEY);
    EXPECT_EQ(queryValue(deep, u"V").rc, ERROR_KEY_DELETED);

    // A null sub key empties the key and keeps it.
    ASSERT_EQ(setValue(t, u"W", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    // A null sub key removes C and the value W but keeps t itself, so t can still take a new
    // value.
    EXPECT_EQ(RegDeleteTreeW(t, nullptr), ERROR_SUCCESS);
    char16_t name[64];
    DWORD cch = 64;
    EXPECT_EQ(RegEnumKeyExW(t, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(queryValue(t, u"W").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(setValue(t, u"Still", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    // Deleting a tree that does not exist returns ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(deep);
    RegCloseKey(t);
}

TEST_F(RegistryApi, EnumerationOrder)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\E", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // Subkeys are created out of order and in mixed case to show that enumeration sorts them
    // without regard to case.
    for (auto sub : {u"gamma", u"Beta", u"alpha", u"Delta"})
        ASSERT_EQ(touchKey(key, sub), REG_CREATED_NEW_KEY);
    for (auto value : {u"zeta", u"Alpha", u"mu"})
        ASSERT_EQ(setValue(key, value, REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    // The update changes the type from REG_DWORD to REG_SZ but keeps index 0 and the first
    // spelling "zeta", as the loop below checks.
    ASSERT_EQ(setValue(key, u"ZETA", REG_SZ, szBytes(u"updated")), ERROR_SUCCESS); // keeps its place

    std::vector<std::u16string> keys, values;
    char16_t name[64];
    DWORD cch = 64;
    // The comma expression resets cch to 64 before each call, because every call overwrites it
    // with the name length.
    for (DWORD i = 0; (cch = 64, RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) == ERROR_SUCCESS; ++i)
        keys.emplace_back(name, cch);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"alpha", u"Beta", u"Delta", u"gamma"})) << "case-insensitive order";

    for (DWORD i = 0;; ++i) {
        cch = 64;
        DWORD type = 0;
        BYTE data[32];
        DWORD size = sizeof data;
        LONG rc = RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.emplace_back(name, cch);
        if (values.back() == u"zeta") {
            EXPECT_EQ(type, REG_SZ);
            EXPECT_EQ(std::vector<BYTE>(data, data + size), szBytes(u"updated"));
        }
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mu"})) << "the order values were first set";

    // cch is 5, which is too small for "alpha", so the call returns ERROR_MORE_DATA.
    cch = 5; // "alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 64;
    DWORD size = 2;
    BYTE small[2];
    EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    // Value 0 is zeta holding "updated": 7 characters plus a NUL are 8 units, which makes 16
    // bytes. A 2-byte buffer gets ERROR_MORE_DATA with size set to 16.
    EXPECT_EQ(size, 16u);
    cch = 64;
    // With null data and a size pointer, the call succeeds and only reports the 16 bytes.
    EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 16u) << "null data asks the size";
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// The names at each index, read the way callers walk a key: index 0, 1, 2, ... until
// ERROR_NO_MORE_ITEMS.
std::vector<std::u16string> valueNames(HKEY key)
{
    std::vector<std::u16string> names;
    char16_t name[64];
    // The walk stops at the first result other than ERROR_SUCCESS, which may be
    // ERROR_NO_MORE_ITEMS or an error such as ERROR_KEY_DELETED; cch is reset on each pass.
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, cch);
    }
}

// Lists subkey names the same way valueNames lists value names, stopping at the first failed
// index.
std::vector<std::u16string> subkeyNames(HKEY key)
{
    std::vector<std::u16string> names;
    char16_t name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, cch);
    }
}

std::u16string valueAt(HKEY key, DWORD index)
{
    char16_t name[64];
    DWORD cch = 64;
    return RegEnumValueW(key, index, name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS
        ? std::u16string(name, cch)
        : u"<none>";
}

// Walking a key by index reads its listing once; every change made meanwhile, through any handle or
// by another process, shows at the next index as it would if each index were looked up afresh.
TEST_F(RegistryApi, EnumerationFollowsChangesMadeDuringTheWalk)
{
    HKEY walker = nullptr;
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Walk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &walker,
                              nullptr),
              ERROR_SUCCESS);
    // other opens the same key under a different case, giving a second handle through which
    // changes are made while walker enumerates.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\walk", 0, KEY_ALL_ACCESS, &other), ERROR_SUCCESS);
    for (auto value : {u"a", u"b", u"c", u"d"})
        ASSERT_EQ(setValue(walker, value, REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    // The values are a, b, c, d. After a is deleted through other, index 1 moves from b to c. The
    // added e lands at index 3 after b, c and d, and index 4 is empty.
    EXPECT_EQ(valueAt(walker, 1), u"b");
    ASSERT_EQ(RegDeleteValueW(other, u"a"), ERROR_SUCCESS);
    EXPECT_EQ(valueAt(walker, 1), u"c") << "a value deleted through another handle";
    ASSERT_EQ(setValue(other, u"e", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(valueAt(walker, 3), u"e") << "a value added through another handle";
    EXPECT_EQ(valueAt(walker, 4), u"<none>");
    ASSERT_EQ(setValue(walker, u"c", REG_SZ, szBytes(u"new")), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(walker), (std::vector<std::u16string>{u"b", u"c", u"d", u"e"})) << "an update keeps its place";

    // Another process (its own connection to the hive) changes the key between two indexes.
    EXPECT_EQ(valueAt(walker, 0), u"b");
    EXPECT_EQ(subkeyNames(walker), std::vector<std::u16string>{});
    pid_t pid = fork();
    // The child opens its own handle, deletes b, adds f and creates Child. It ends with _exit so
    // that the parent's test state and exit handlers do not run a second time in the child.
    if (pid == 0) {
        HKEY key = nullptr;
        bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Walk", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
        ok = ok && RegDeleteValueW(key, u"b") == ERROR_SUCCESS && setValue(key, u"f", REG_DWORD, {3, 0, 0, 0}) == 0;
        ok = ok && touchKey(key, u"Child") == REG_CREATED_NEW_KEY;
        RegCloseKey(key);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Only a normal exit with status 0 shows that every change in the child succeeded.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Walker sees all three changes made in the other process: b is gone, f comes last and Child
    // is listed.
    EXPECT_EQ(valueAt(walker, 0), u"c");
    EXPECT_EQ(valueNames(walker), (std::vector<std::u16string>{u"c", u"d", u"e", u"f"}));
    EXPECT_EQ(subkeyNames(walker), std::vector<std::u16string>{u"Child"});

    // Subkeys: added and deleted between indexes, through another handle.
    ASSERT_EQ(touchKey(other, u"Beta"), REG_CREATED_NEW_KEY);
    char16_t name[64];
    DWORD cch = 64;
    ASSERT_EQ(RegEnumKeyExW(walker, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Beta");
    // Alpha sorts before Beta and Child is removed, so a walk after these changes reads Alpha,
    // Beta.
    ASSERT_EQ(touchKey(other, u"Alpha"), REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegDeleteKeyW(other, u"Child"), ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(walker), (std::vector<std::u16string>{u"Alpha", u"Beta"}));

    // The walked key itself deleted: the walk ends with the error of a deleted key.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Walk"), ERROR_SUCCESS);
    cch = 64;
    // Once the walked key is deleted, both kinds of enumeration through walker return
    // ERROR_KEY_DELETED instead of running out of items.
    EXPECT_EQ(RegEnumValueW(walker, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(walker, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    RegCloseKey(other);
    RegCloseKey(walker);
}

TEST_F(RegistryApi, PredefinedHives)
{
    // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
    char16_t name[64];
    DWORD cch = 64;
    // HKEY_CLASSES_ROOT has no subkeys yet in this test's root.
    EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(touchKey(HKEY_CLASSES_ROOT, u".pdf"), REG_CREATED_NEW_KEY);
    // The key created as ".pdf" under HKEY_CLASSES_ROOT opens as ".PDF" under the machine path,
    // and a value set on the root shows through the machine handle.
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.PDF"), REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(setValue(HKEY_CLASSES_ROOT, u"Probe", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    HKEY classes = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes", 0, KEY_READ, &classes), ERROR_SUCCESS);
    EXPECT_EQ(queryValue(classes, u"probe").rc, ERROR_SUCCESS);
    RegCloseKey(classes);

    // HKEY_CURRENT_USER, HKEY_USERS\<SID> and RegOpenCurrentUser are one hive.
    std::u16string sid = currentUserSid();
    // The SID is the fixed prefix followed by the decimal uid, so uid 1000 gives S-1-22-1-1000.
    EXPECT_EQ(sid, u"S-1-22-1-" + toWide(std::to_string(getuid())));
    EXPECT_EQ(touchKey(HKEY_CURRENT_USER, u"Software\\Ravenquill"), REG_CREATED_NEW_KEY);
    EXPECT_EQ(touchKey(HKEY_USERS, (sid + u"\\software\\RAVENQUILL").c_str()), REG_OPENED_EXISTING_KEY);
    HKEY user = nullptr;
    ASSERT_EQ(RegOpenCurrentUser(KEY_ALL_ACCESS, &user), ERROR_SUCCESS);
    EXPECT_EQ(touchKey(user, u"Software\\Ravenquill"), REG_OPENED_EXISTING_KEY);
    RegCloseKey(user);

    // Another user's hive exists once written; HKEY_USERS lists the hives.
    HKEY other = nullptr;
    // The hive of uid 4242 does not exist until a key is written into it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-4242", 0, KEY_READ, &other), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(touchKey(HKEY_USERS, u"S-1-22-1-4242\\Software"), REG_CREATED_NEW_KEY);
    // "..\\machine" is not a SID, so no hive is opened or made under that name.
    EXPECT_EQ(touchKey(HKEY_USERS, u"..\\machine"), 0u) << "only SIDs name hives";
    std::vector<std::u16string> hives;
    // Enumerating HKEY_USERS lists only the two user hives. The expected list is sorted with
    // std::sort because hives come back in sorted order.
    for (DWORD i = 0; (cch = 64, RegEnumKeyExW(HKEY_USERS, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) == ERROR_SUCCESS; ++i)
        hives.emplace_back(name, cch);
    std::vector<std::u16string> expected{sid, u"S-1-22-1-4242"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hives, expected);
}

TEST_F(RegistryApi, HandleAccessRightsAndBadHandles)
{
    ASSERT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\R"), REG_CREATED_NEW_KEY);
    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\R", 0, KEY_READ, &reader), ERROR_SUCCESS);
    // KEY_READ allows neither setting values nor creating subkeys; KEY_SET_VALUE allows setting
    // but not querying.
    EXPECT_EQ(setValue(reader, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(touchKey(reader, u"Sub"), 0u) << "no KEY_CREATE_SUB_KEY";
    HKEY setter = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\R", 0, KEY_SET_VALUE, &setter), ERROR_SUCCESS);
    EXPECT_EQ(setValue(setter, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(queryValue(setter, u"V").rc, ERROR_ACCESS_DENIED) << "no KEY_QUERY_VALUE";
    EXPECT_EQ(queryValue(reader, u"V").rc, ERROR_SUCCESS);
    RegCloseKey(setter);
    RegCloseKey(reader);

    int notAKey = 0;
    // The address of an int was never handed out by the API, so each call on it, and on null,
    // returns ERROR_INVALID_HANDLE.
    HKEY bogus = reinterpret_cast<HKEY>(&notAKey);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(queryValue(bogus, u"V").rc, ERROR_INVALID_HANDLE);
    EXPECT_EQ(queryValue(nullptr, u"V").rc, ERROR_INVALID_HANDLE);
}

// Runs `body` in a child process as a user who cannot write files owned by another (nobody when the
// tests run as root), and returns its exit status.
template <class F>
int runAsOtherUser(F body)
{
    // When running as root, the child changes its gid before its uid, because once the uid is
    // dropped it may no longer change its gid. Exit 99 means dropping failed; 100 means the child
    // did not exit normally.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(RegistryApi, ReadOnlyMachineHiveDeniesWrites)
{
    ASSERT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Shared"), REG_CREATED_NEW_KEY);
    ASSERT_EQ(setValue(HKEY_LOCAL_MACHINE, u"Probe", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
    // Every handle is closed, so the hive's file is closed and its WAL folded back in.
    std::string machine = root_ + "/registry/machine.db";
    // machine.db is made read-only. root_ is opened to others so they can reach it, and the
    // registry folder is made writable so the other user's hive can be created inside it.
    ASSERT_EQ(chmod(machine.c_str(), 0444), 0);
    chmod(root_.c_str(), 0755);
    chmod((root_ + "/registry").c_str(), 0777); // the other user's own hive goes beside it

    int failures = runAsOtherUser([] {
        int bad = 0;
        // Each failed check adds 1, and the total becomes the child's exit status, so 0 means
        // every check held.
        auto check = [&bad](bool ok) { bad += ok ? 0 : 1; };
        check(queryValue(HKEY_LOCAL_MACHINE, u"Probe").data == std::vector<BYTE>{7, 0, 0, 0});
        check(setValue(HKEY_LOCAL_MACHINE, u"Probe", REG_DWORD, {8, 0, 0, 0}) == ERROR_ACCESS_DENIED);
        check(RegDeleteValueW(HKEY_LOCAL_MACHINE, u"Probe") == ERROR_ACCESS_DENIED);
        check(touchKey(HKEY_LOCAL_MACHINE, u"Software\\New") == 0);
        check(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Shared") == ERROR_ACCESS_DENIED);
        HKEY key = nullptr;
        check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_WRITE, &key) == ERROR_ACCESS_DENIED);
        check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key) == ERROR_SUCCESS);
        RegCloseKey(key);
        DWORD disposition = 0;
        // With KEY_READ, opening an existing key through RegCreateKeyExW still succeeds on the
        // read-only hive and reports REG_OPENED_EXISTING_KEY.
        check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition) == ERROR_SUCCESS &&
              disposition == REG_OPENED_EXISTING_KEY);
        RegCloseKey(key);
        check(setValue(HKEY_CURRENT_USER, u"Mine", REG_DWORD, {1, 0, 0, 0}) == ERROR_SUCCESS);
        return bad;
    });
    EXPECT_EQ(failures, 0);
    // The parent still reads 7, so none of the child's refused writes reached the file.
    EXPECT_EQ(queryValue(HKEY_LOCAL_MACHINE, u"Probe").data, (std::vector<BYTE>{7, 0, 0, 0}));
}

mode_t modeOf(const std::string& path)
{
    struct stat info{};
    // Keeps only the permission bits, and returns 0 when stat fails so that a missing path fails
    // the expected-mode checks.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The machine's state is the user's alone, whatever the umask: the user hive holds the signing PIN,
// the machine hive names the program every print job runs.
TEST_F(RegistryApi, AFreshMachineIsPrivateWhateverTheUmask)
{
    // Each mask gets a new, not yet existing root, so every folder and hive file is created under
    // that mask. With 0277, a mkdir with mode 0700 alone would give 0500, yet 0700 is expected, so
    // the modes must not depend on the umask.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        const std::string root = root_ + "/fresh" + std::to_string(mask) + "/machine";
        setenv("RAVENQUILL_ROOT", root.c_str(), 1);
        const mode_t old = umask(mask);
        const DWORD machine = touchKey(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill");
        const LONG user = setValue(HKEY_CURRENT_USER, u"PIN", REG_SZ, szBytes(u"1234"));
        // The old umask is restored before the assertions, so a failed ASSERT cannot leave the
        // mask changed for later tests.
        umask(old);
        ASSERT_EQ(machine, REG_CREATED_NEW_KEY);
        ASSERT_EQ(user, ERROR_SUCCESS);
        const std::string userHive = root + "/registry/users/" + toNarrow(currentUserSid()) + ".db";
        for (const std::string& folder : {root_ + "/fresh" + std::to_string(mask), root, root + "/registry",
                                          root + "/registry/users"})
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        for (const std::string& file : {root + "/registry/machine.db", userHive})
            EXPECT_EQ(modeOf(file), 0600u) << file;
    }

    // A root that others may enter is closed to them at the next use.
    const std::string shared = root_ + "/shared";
    // mkdir's mode is reduced by the umask, so chmod is needed to make sure the folder really
    // starts as 0755.
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    setenv("RAVENQUILL_ROOT", shared.c_str(), 1);
    EXPECT_EQ(touchKey(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill"), REG_CREATED_NEW_KEY);
    EXPECT_EQ(modeOf(shared), 0700u);
    // Later calls in this test use the fixture's own root again.
    setenv("RAVENQUILL_ROOT", root_.c_str(), 1);
}

TEST_F(RegistryApi, ThreadsShareOneHive)
{
    // Six threads each touch 40 keys. Because 7 and 10 share no factor, (r * 7 + t) % 10 reaches
    // all 10 keys in every 10 rounds; for t = 0, the first rounds give 0, 7, 4 and 1. Every key is
    // therefore raced by all threads.
    constexpr int Threads = 6, Keys = 10, Rounds = 40;
    std::vector<std::array<int, Keys>> created(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        created[t].fill(0);
        threads.emplace_back([t, &created] {
            for (int r = 0; r < Rounds; ++r) {
                int k = (r * 7 + t) % Keys;
                std::u16string path = u"Software\\Threads\\K" + std::u16string(1, char16_t(u'0' + k));
                // Each thread writes only its own row of created, so the counts need no lock.
                // Across all threads each key must be reported created exactly once.
                if (touchKey(HKEY_LOCAL_MACHINE, path.c_str()) == REG_CREATED_NEW_KEY)
                    ++created[t][k];
                // Every round also writes the same value on the hive root, so keys and values are
                // changed at the same time; the result is not checked.
                setValue(HKEY_LOCAL_MACHINE, u"Last", REG_DWORD, {BYTE(t), 0, 0, 0});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int k = 0; k < Keys; ++k) {
        int total = 0;
        for (int t = 0; t < Threads; ++t)
            total += created[t][k];
        EXPECT_EQ(total, 1) << "key " << k;
    }
}

} // namespace
