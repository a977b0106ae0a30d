/*
 * Writes and removes the HKCR keys and the D-Bus activation file of an out-of-process server.
 * registerServer writes the two AppID keys, then each class through writeClass, stops at the first
 * failing registry call, and writes the activation file only when every key succeeded.
 * unregisterServer tries every removal while keeping the first error, then prunes the CLSID and
 * AppID parents only if they are empty, and finally unlinks the activation file.
 */
#include "platform/com/registrar.h"

#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/registry/registry.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr char activationFileName[] = "org.ravenquill.Ravenhost.service";

// Creates HKCR\<path> and, when `text` is given, sets the value `name` (null: the default value).
LONG writeKey(const std::u16string& path, const char16_t* name = nullptr, const std::u16string* text = nullptr)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &key, nullptr);
    // On failure no key was opened, so it returns before RegCloseKey.
    if (rc != ERROR_SUCCESS)
        return rc;
    // A null text leaves the key with no value; the size counts the terminating null in bytes,
    // e.g. u"abc" gives (3 + 1) * 2 = 8.
    if (text)
        rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                            DWORD((text->size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc;
}

LONG writeDefault(const std::u16string& path, const std::u16string& text) { return writeKey(path, nullptr, &text); }

// Deletes the class key tree, then runs the steps in order; the first failing write stops the rest
// and leaves the keys written so far in place.
LONG writeClass(const ModuleRegistration& module, const ClassInfo& c)
{
    const std::u16string classKey = u"CLSID\\" + c.clsid;
    const std::u16string empty;
    // ForceRemove: whatever an older registration left under the class key goes first.
    LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
    // A missing tree is the first-registration case and is not an error.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return rc;
    // Each row is one writeKey call: the path under HKCR, the value name (null for the default
    // value) and the text (null to create the key only, as for Programmable).
    const struct {
        std::u16string path;
        const char16_t* name;
        const std::u16string* text;
    } steps[] = {
        {c.progId, nullptr, &c.description},
        {c.progId + u"\\CLSID", nullptr, &c.clsid},
        {c.versionIndependentProgId, nullptr, &c.description},
        {c.versionIndependentProgId + u"\\CLSID", nullptr, &c.clsid},
        {c.versionIndependentProgId + u"\\CurVer", nullptr, &c.progId},
        {classKey, nullptr, &c.description},
        {classKey + u"\\ProgID", nullptr, &c.progId},
        {classKey + u"\\VersionIndependentProgID", nullptr, &c.versionIndependentProgId},
        {classKey + u"\\Programmable", nullptr, nullptr},
        {classKey + u"\\LocalServer32", nullptr, &module.modulePath},
        {classKey, u"AppID", &module.appId},
        {classKey + u"\\TypeLib", nullptr, &module.typeLib},
    };
    for (const auto& step : steps)
        if ((rc = writeKey(step.path, step.name, step.text)) != ERROR_SUCCESS)
            return rc;
    return ERROR_SUCCESS;
}

LONG removeTree(const std::u16string& path)
{
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // A tree that is already gone counts as removed, so unregistering twice succeeds.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The shared parents stay while anything else lives under them.
void removeIfEmpty(const char16_t* path)
{
    HKEY key = nullptr;
    // A key that cannot be opened is left alone.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    char16_t name[REG_MAX_KEY_NAME + 1];
    DWORD length = REG_MAX_KEY_NAME + 1;
    // Only index 0 is probed; any result other than ERROR_NO_MORE_ITEMS, another error included,
    // counts as not empty and keeps the key.
    const bool hasKeys = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
    // length is both input and output, so it is reset before the value enumeration.
    length = REG_MAX_KEY_NAME + 1;
    const bool hasValues =
        RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
    RegCloseKey(key);
    if (!hasKeys && !hasValues)
        RegDeleteKeyW(HKEY_CLASSES_ROOT, path);
}

// True only for nonempty text of letters, digits and / . _ - +; e.g. /opt/app/host passes, while a
// path with a blank fails and is quoted.
bool plainShellWord(const std::string& text)
{
    for (char c : text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+'))
            return false;
    return !text.empty();
}

// The bus daemon splits Exec= as a shell would: a path with blanks or quotes is single-quoted.
std::string execWord(const std::string& text)
{
    return plainShellWord(text) ? text : shellQuoted(text);
}

// The folder tree is created first with mode 0755; a failure there or in the write is returned as
// the last system error mapped to an HRESULT.
HRESULT writeActivationFile(const std::u16string& modulePath)
{
    const std::string folder = activationFileFolder();
    if (!createFolderTree(folder, 0755))
        return HRESULT_FROM_WIN32(getLastError());
    const std::string text =
        "[D-BUS Service]\nName=org.ravenquill.Ravenhost\nExec=" + execWord(toNarrow(modulePath)) + "\n";
    if (!writeFileAtomically(activationFilePath(), text.data(), text.size()))
        return HRESULT_FROM_WIN32(getLastError());
    return S_OK;
}

} // namespace

std::string activationFileFolder()
{
    // A variable set to the empty string counts as unset.
    const char* own = std::getenv("RAVENQUILL_DBUS_SERVICES_DIR");
    if (own && *own)
        return own;
    return dataHomeFolder() + "/dbus-1/services";
}

std::string activationFilePath()
{
    return activationFileFolder() + "/" + activationFileName;
}

HRESULT registerServer(const ModuleRegistration& module)
{
    LONG rc = writeDefault(u"AppID\\" + module.appId, module.appName);
    if (rc == ERROR_SUCCESS)
        rc = writeKey(u"AppID\\" + module.exeName, u"AppID", &module.appId);
    // After the first failure the remaining classes are skipped, though the loop still runs to its
    // end.
    for (const ClassInfo& c : module.classes)
        if (rc == ERROR_SUCCESS)
            rc = writeClass(module, c);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<uint32_t>(rc));
    // The activation file is written only after all registry keys succeeded.
    return writeActivationFile(module.modulePath);
}

HRESULT unregisterServer(const ModuleRegistration& module)
{
    LONG rc = ERROR_SUCCESS;
    // An empty name would make the path its parent ("CLSID\\"): never remove a shared parent whole.
    auto remove = [&rc](const char16_t* parent, const std::u16string& name) {
        if (name.empty())
            return;
        if (const LONG r = removeTree(parent + name); rc == ERROR_SUCCESS)
            rc = r;
    };
    for (const ClassInfo& c : module.classes) {
        // An empty parent makes the ProgID a top-level HKCR key.
        remove(u"", c.progId);
        remove(u"", c.versionIndependentProgId);
        remove(u"CLSID\\", c.clsid);
    }
    remove(u"AppID\\", module.appId);
    remove(u"AppID\\", module.exeName);
    // Parents are checked only after all their children here are removed, so entries of other
    // servers keep them alive.
    removeIfEmpty(u"CLSID");
    removeIfEmpty(u"AppID");
    // A missing file is no error, and an unlink failure is returned only when every registry
    // removal succeeded, since rc keeps the earlier error first.
    if (unlink(activationFilePath().c_str()) != 0 && errno != ENOENT && rc == ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(win32FromErrno(errno));
    // ERROR_SUCCESS is zero and maps to S_OK.
    return HRESULT_FROM_WIN32(static_cast<uint32_t>(rc));
}
