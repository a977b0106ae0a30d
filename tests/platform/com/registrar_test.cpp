// Registration on a private machine: the layout the registrar writes, what unregistration leaves
// (rqreg export before and after), the activation file, and the class table's name resolution.
#include "platform/com/registrar.h"
#include "platform/registry/regkey.h"
#include "platform/registry/regtest.h"
#include "server/classes.h"
#include "server/testclass.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Adds a services folder under the private registry root and points RAVENQUILL_DBUS_SERVICES_DIR
// at it, so registration writes its activation file inside the test's own root.
class Registration : public RegistryRoot {
protected:
    void SetUp() override
    {
        RegistryRoot::SetUp();
        services_ = root_ + "/services";
        setenv("RAVENQUILL_DBUS_SERVICES_DIR", services_.c_str(), 1);
    }
    void TearDown() override
    {
        // Both variables are cleared before the base tear-down, so a test that set
        // RAVENQUILL_TEST_CLASSES and failed midway does not change the class table of the next
        // test.
        unsetenv("RAVENQUILL_DBUS_SERVICES_DIR");
        unsetenv("RAVENQUILL_TEST_CLASSES");
        RegistryRoot::TearDown();
    }

    // HKLM\Software\Classes as rqreg exports it.
    std::string exportClasses()
    {
        const std::string file = root_ + "/export.reg";
        // std::system hands this line to a shell: the single quotes keep the key path's
        // backslashes literal, and C++ needs them doubled for the shell to see single ones.
        const std::string command = std::string(RQREG_PATH) + " export 'HKLM\\Software\\Classes' '" + file + "' /y";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The file is removed after reading, so each export starts with no file and two exports
        // differ only in their contents.
        std::remove(file.c_str());
        return text.str();
    }

    std::string services_;
};

// Gives the value's text, "<missing>" when the key cannot be opened, and "<no value>" when it
// opens but yields no string; a null name reads the key's default value.
std::u16string classesValue(const std::u16string& path, const char16_t* name = nullptr)
{
    HKEY key = nullptr;
    std::u16string text = u"<missing>";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (!readStringValue(key, name, text))
            text = u"<no value>";
        // The key is closed only when it opened; otherwise text keeps "<missing>".
        RegCloseKey(key);
    }
    return text;
}

// Reads the whole file as text; a file that does not exist gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Registration, WritesTheServerLayout)
{
    // The blank in the path tests how Exec= is quoted in the service file checked at the end.
    const std::u16string module = u"/opt/raven quill/ravenhost";
    ASSERT_EQ(registerServer(ravenhost::serverRegistration(module)), S_OK);
    const std::u16string pdf = u"CLSID\\{465D0402-3D79-4F34-B71D-855BA13E22CA}";
    // Rows with a null name read the default value; "<no value>" means the key exists without a
    // string, and "<missing>" means the key does not exist.
    struct Row {
        std::u16string path;
        const char16_t* name;
        std::u16string expected;
    } rows[] = {
        {u"AppID\\{C0A8CC34-744B-44D6-9375-EBF44B669ED6}", nullptr, u"Ravenhost"},
        {u"AppID\\Ravenhost.EXE", u"AppID", u"{C0A8CC34-744B-44D6-9375-EBF44B669ED6}"},
        {u"Ravenhost.Pdf.1", nullptr, u"Pdf Class"},
        {u"Ravenhost.Pdf.1\\CLSID", nullptr, u"{465D0402-3D79-4F34-B71D-855BA13E22CA}"},
        {u"Ravenhost.Pdf", nullptr, u"Pdf Class"},
        {u"Ravenhost.Pdf\\CurVer", nullptr, u"Ravenhost.Pdf.1"},
        {u"Ravenhost.converter\\CLSID", nullptr, u"{BE12C37B-BDDF-4364-8248-E2FFF68647AF}"},
        {u"Ravenhost.converter\\CurVer", nullptr, u"Ravenhost.converter.1"},
        {pdf, nullptr, u"Pdf Class"},
        {pdf, u"AppID", u"{C0A8CC34-744B-44D6-9375-EBF44B669ED6}"},
        {pdf + u"\\ProgID", nullptr, u"Ravenhost.Pdf.1"},
        {pdf + u"\\VersionIndependentProgID", nullptr, u"Ravenhost.Pdf"},
        {pdf + u"\\Programmable", nullptr, u"<no value>"},
        {pdf + u"\\LocalServer32", nullptr, module},
        {pdf + u"\\TypeLib", nullptr, u"{4687039D-14FD-4D1D-A06F-16C553662308}"},
        {u"CLSID\\{BE12C37B-BDDF-4364-8248-E2FFF68647AF}\\LocalServer32", nullptr, module},
        // The test class joins the server only in tests, never the registration.
        {u"Ravenhost.Test", nullptr, u"<missing>"},
        {std::u16string(u"CLSID\\") + ravenhost::testClsid, nullptr, u"<missing>"},
    };
    // toNarrow on both sides makes a failing row print readable text instead of UTF-16 units.
    for (const Row& row : rows) {
        SCOPED_TRACE(toNarrow(row.path));
        EXPECT_EQ(toNarrow(classesValue(row.path, row.name)), toNarrow(row.expected));
    }
    // The bus daemon splits Exec= like a shell: the blank stays inside the quoted path.
    EXPECT_EQ(fileText(services_ + "/org.ravenquill.Ravenhost.service"),
              "[D-BUS Service]\nName=org.ravenquill.Ravenhost\nExec='/opt/raven quill/ravenhost'\n");
}

TEST_F(Registration, UnregisterLeavesTheMachineAsItWas)
{
    // Another product's classes share the parents and must survive.
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32"),
              REG_CREATED_NEW_KEY);
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"AppID\\Other.EXE"), REG_CREATED_NEW_KEY);
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"Other.Thing"), REG_CREATED_NEW_KEY);
    // The foreign keys are in place before this snapshot, so if unregistration deleted their
    // shared parents, the final comparison would show it.
    const std::string before = exportClasses();

    const ModuleRegistration module = ravenhost::serverRegistration(u"/usr/bin/ravenhost");
    ASSERT_EQ(registerServer(module), S_OK);
    // A second registration over the first must succeed, and the final comparison shows that one
    // unregistration still removes all of it.
    ASSERT_EQ(registerServer(module), S_OK) << "registering twice is fine";
    // Registration must change the export, so the equality after unregistration cannot hold by
    // accident.
    EXPECT_NE(exportClasses(), before);
    ASSERT_EQ(unregisterServer(module), S_OK);
    EXPECT_EQ(exportClasses(), before);
    // The export holds only the registry, so the activation file's removal is checked on its own.
    EXPECT_FALSE(std::ifstream(services_ + "/org.ravenquill.Ravenhost.service").good());
    EXPECT_EQ(unregisterServer(module), S_OK) << "nothing left to remove is no error";
}

TEST_F(Registration, ClassKeyIsReplacedWhole)
{
    const std::u16string stale = u"CLSID\\{465D0402-3D79-4F34-B71D-855BA13E22CA}\\InprocServer32";
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, stale.c_str()), REG_CREATED_NEW_KEY);
    ASSERT_EQ(registerServer(ravenhost::serverRegistration(u"/usr/bin/ravenhost")), S_OK);
    // A subkey that registration does not write is gone afterwards, so the class key is deleted
    // and written anew rather than merged.
    EXPECT_EQ(classesValue(stale), u"<missing>");
}

TEST_F(Registration, ClassTableResolvesNamesThroughTheRegistry)
{
    // serverClasses reads the variable when it builds the table, so it must be set before this
    // call.
    setenv("RAVENQUILL_TEST_CLASSES", "1", 1);
    const ClassTable table = ravenhost::serverClasses();
    const ClassInfo* test = table.find(u"Ravenhost.Test.1");
    ASSERT_NE(test, nullptr) << "the table's own names serve an unregistered class";
    // A name in any letter case finds the same ClassInfo pointer as the versioned name.
    EXPECT_EQ(table.find(u"ravenhost.test"), test);
    EXPECT_EQ(table.find(u"{6a3f1c2e-8b4d-4e7a-9c15-2d0b7e9f4a31}"), test) << "CLSIDs compare without case";

    // A registered version-independent ProgID that has only CurVer still resolves.
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"Alias.Test\\CurVer"), REG_CREATED_NEW_KEY);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Alias.Test\\CurVer", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, nullptr, REG_SZ, szBytes(u"Ravenhost.Test.1")), ERROR_SUCCESS);
    RegCloseKey(key);
    // Resolving Alias.Test takes two registry steps, CurVer to Ravenhost.Test.1 and then its CLSID
    // value; with no CLSID key yet the chain stops, even though the table knows that name itself.
    EXPECT_EQ(table.find(u"Alias.Test"), nullptr) << "Ravenhost.Test.1 itself is not registered yet";
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"Ravenhost.Test.1\\CLSID"), REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Ravenhost.Test.1\\CLSID", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, nullptr, REG_SZ, szBytes(ravenhost::testClsid)), ERROR_SUCCESS);
    RegCloseKey(key);
    // With testClsid now under Ravenhost.Test.1\CLSID, the chain reaches the test class's entry.
    EXPECT_EQ(table.find(u"Alias.Test"), test);

    ObjectRef object;
    EXPECT_EQ(table.createInstance(u"Ravenhost.Test", object), S_OK);
    EXPECT_NE(object, nullptr);
    // An unknown name gives CO_E_CLASSSTRING and sets object back to null; a well-formed CLSID the
    // table lacks gives REGDB_E_CLASSNOTREG instead.
    EXPECT_EQ(table.createInstance(u"No.Such.Class", object), CO_E_CLASSSTRING);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(table.createInstance(u"{00000000-0000-0000-0000-000000000000}", object), REGDB_E_CLASSNOTREG);
    // Ravenhost.Pdf is created although nothing was registered in this test, since the table's own
    // names are enough.
    EXPECT_EQ(table.createInstance(u"Ravenhost.Pdf", object), S_OK);
    EXPECT_NE(object, nullptr);
    // Foreign.App resolves in the registry to another product's CLSID that has no entry in this
    // table, so creation fails as not registered, not as an unknown name.
    ASSERT_EQ(touchKey(HKEY_CLASSES_ROOT, u"Foreign.App\\CLSID"), REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Foreign.App\\CLSID", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, nullptr, REG_SZ, szBytes(u"{11111111-2222-3333-4444-555555555555}")), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(table.createInstance(u"Foreign.App", object), REGDB_E_CLASSNOTREG) << "registered, not ours";

    unsetenv("RAVENQUILL_TEST_CLASSES");
    // A table built after the variable is cleared has no test class.
    EXPECT_EQ(ravenhost::serverClasses().find(u"Ravenhost.Test"), nullptr);
}

} // namespace
