/*
 * Carries out one parsed rqreg command: parseKey splits KEY into a predefined root and a subkey
 * path, then runRegCommand hands it to query, add, remove or exportTo. Each of these opens its key
 * through OpenKey, so the handle is closed on every return. They read values and subkeys with
 * readValues and readSubkeys and format them through the valuetext functions. A change that
 * overwrites or deletes asks confirm first unless force is set, and every failing registry call
 * ends in fail, which prints a message and gives exit status 1.
 */
#include "regtool.h"

#include "base/files.h"
#include "base/text.h"
#include "base/winerror.h"
#include "valuetext.h"

#include <cstdio>
#include <iostream>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* NotFound = "ERROR: The system was unable to find the specified registry key or value.";

struct KeyName {
    HKEY root = nullptr;
    std::string rootName; // the long form, as output shows it
    // The subkey below the root, without trailing backslashes; empty means the root itself.
    std::u16string path;
};

struct RootName {
    const char* shortName;
    const char* longName;
    HKEY key;
};

bool parseKey(const std::string& text, KeyName& out)
{
    const RootName roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", "HKEY_USERS", HKEY_USERS},
    };
    // The root is everything before the first backslash, compared without regard to case:
    // "hkcu\Software\" gives HKEY_CURRENT_USER with path "Software", and a text with no backslash
    // names just the root.
    size_t slash = text.find('\\');
    std::string head = text.substr(0, slash);
    for (const auto& r : roots) {
        if (strcasecmp(head.c_str(), r.shortName) == 0 || strcasecmp(head.c_str(), r.longName) == 0) {
            out.root = r.key;
            out.rootName = r.longName;
            out.path = slash == std::string::npos ? u"" : toWide(text.substr(slash + 1));
            while (!out.path.empty() && out.path.back() == u'\\')
                out.path.pop_back();
            return true;
        }
    }
    std::fprintf(stderr, "ERROR: Invalid key name.\n");
    return false;
}

std::string fullName(const KeyName& k)
{
    return k.path.empty() ? k.rootName : k.rootName + "\\" + toNarrow(k.path);
}

bool confirm(const std::string& question)
{
    std::printf("%s (Yes/No)? ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    // Only an answer starting with y or Y confirms; an empty line or the end of input cancels.
    if (!std::getline(std::cin, answer) || answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
        std::printf("The operation was canceled.\n");
        return false;
    }
    return true;
}

int fail(LONG rc)
{
    // The two common codes get fixed texts; any other code is described by the system's message
    // text, with the code appended.
    if (rc == ERROR_FILE_NOT_FOUND)
        std::fprintf(stderr, "%s\n", NotFound);
    else if (rc == ERROR_ACCESS_DENIED)
        std::fprintf(stderr, "ERROR: Access is denied.\n");
    else
        std::fprintf(stderr, "ERROR: %s (%d)\n", toNarrow(systemErrorText(uint32_t(rc))).c_str(), int(rc));
    return 1;
}

int succeed()
{
    std::printf("The operation completed successfully.\n");
    return 0;
}

// Owns an open key; a predefined one is left alone.
struct OpenKey {
    HKEY key = nullptr;
    ~OpenKey() { RegCloseKey(key); }
};

std::vector<RegValue> readValues(HKEY key)
{
    std::vector<RegValue> values;
    for (DWORD i = 0;; ++i) {
        // A fresh full-size name buffer each round, since a value name can be up to
        // REG_MAX_VALUE_NAME units long.
        std::u16string name(REG_MAX_VALUE_NAME + 1, u'\0');
        DWORD cch = DWORD(name.size());
        DWORD size = 0;
        RegValue v;
        // The first call asks only for the data size; enumeration ends at the first failure, the
        // normal end being no more items.
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS)
            return values;
        v.data.resize(size);
        // The first call replaced cch with the name's length, so it must hold the buffer size
        // again.
        cch = DWORD(name.size());
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &v.type, v.data.data(), &size) != ERROR_SUCCESS)
            return values; // changed meanwhile: show what was read
        // size now holds the bytes actually written, which may be fewer than were asked for.
        v.data.resize(size);
        v.name = name.substr(0, cch);
        values.push_back(std::move(v));
    }
}

std::vector<std::u16string> readSubkeys(HKEY key)
{
    std::vector<std::u16string> names;
    char16_t name[REG_MAX_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
        // Reset each round, as the call replaces it with the length of the name it returned.
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, cch);
    }
}

void printValue(const RegValue& v)
{
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : toNarrow(v.name).c_str(),
                typeName(v.type).c_str(), displayData(v).c_str());
}

void printKey(HKEY key, const std::string& name, bool recursive)
{
    std::printf("%s\n", name.c_str());
    for (const auto& v : readValues(key))
        printValue(v);
    std::printf("\n");
    for (const auto& sub : readSubkeys(key)) {
        std::string subName = name + "\\" + toNarrow(sub);
        // Without /s subkeys are only listed by name; with /s each is opened and printed in full,
        // and one that cannot be opened is skipped without a message.
        if (!recursive) {
            std::printf("%s\n", subName.c_str());
            continue;
        }
        OpenKey child;
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child.key) == ERROR_SUCCESS)
            printKey(child.key, subName, true);
    }
}

int query(const RegCommand& cmd, const KeyName& k)
{
    OpenKey key;
    if (LONG rc = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_READ, &key.key); rc != ERROR_SUCCESS)
        return fail(rc);
    // Without /v or /ve the whole key is printed; /ve gives an empty name, which reads the default
    // value.
    if (!cmd.valueName) {
        std::printf("\n");
        printKey(key.key, fullName(k), cmd.recursive);
        return 0;
    }
    std::u16string name = toWide(*cmd.valueName);
    RegValue v;
    v.name = name;
    DWORD size = 0;
    // Two calls: the first gets the size, the second the data into a buffer of that size.
    if (LONG rc = RegQueryValueExW(key.key, name.c_str(), nullptr, &v.type, nullptr, &size); rc != ERROR_SUCCESS)
        return fail(rc);
    v.data.resize(size);
    if (LONG rc = RegQueryValueExW(key.key, name.c_str(), nullptr, &v.type, v.data.data(), &size); rc != ERROR_SUCCESS)
        return fail(rc);
    v.data.resize(size);
    std::printf("\n%s\n", fullName(k).c_str());
    printValue(v);
    std::printf("\n");
    return 0;
}

int add(const RegCommand& cmd, const KeyName& k)
{
    OpenKey key;
    // Creates the key, or opens it when it exists, so add with a bare KEY just makes sure the key
    // is there.
    if (LONG rc = RegCreateKeyExW(k.root, k.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.key, nullptr);
        rc != ERROR_SUCCESS)
        return fail(rc);
    // With none of /v, /ve, /t or /d only the key is made.
    if (!cmd.valueName && !cmd.data && !cmd.type)
        return succeed();
    // REG_SZ is always in the table, so a failure here means /t was given and cmd.type holds a
    // value.
    std::optional<DWORD> type = typeFromName(cmd.type.value_or("REG_SZ"));
    if (!type) {
        std::fprintf(stderr, "ERROR: Invalid type: %s\n", cmd.type->c_str());
        return 1;
    }
    // A missing /d counts as empty data: for REG_SZ that stores a lone NUL, while the number types
    // reject it.
    auto data = parseData(*type, cmd.data.value_or(""), cmd.separator);
    if (!data) {
        std::fprintf(stderr, "ERROR: Invalid data for %s: %s\n", typeName(*type).c_str(), cmd.data.value_or("").c_str());
        return 1;
    }
    std::u16string name = toWide(cmd.valueName.value_or(""));
    // Querying with no buffers only tests whether the value exists.
    if (!cmd.force && RegQueryValueExW(key.key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !confirm("Value " + (name.empty() ? std::string("(Default)") : toNarrow(name)) + " exists, overwrite"))
        return 1;
    if (LONG rc = RegSetValueExW(key.key, name.c_str(), 0, *type, data->data(), DWORD(data->size()));
        rc != ERROR_SUCCESS)
        return fail(rc);
    return succeed();
}

int remove(const RegCommand& cmd, const KeyName& k)
{
    // Without /v, /ve or /va the whole key and its subtree go; an empty path would name a root,
    // which is refused.
    if (!cmd.valueName && !cmd.allValues) {
        if (k.path.empty()) {
            std::fprintf(stderr, "ERROR: Invalid key name.\n");
            return 1;
        }
        if (!cmd.force && !confirm("Permanently delete the registry key " + fullName(k)))
            return 1;
        LONG rc = RegDeleteTreeW(k.root, k.path.c_str());
        return rc == ERROR_SUCCESS ? succeed() : fail(rc);
    }
    OpenKey key;
    if (LONG rc = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_ALL_ACCESS, &key.key); rc != ERROR_SUCCESS)
        return fail(rc);
    std::vector<std::u16string> names;
    // With /va all value names are collected before anything is deleted, so deleting does not
    // shift the enumeration indexes under the loop.
    if (cmd.allValues) {
        for (const auto& v : readValues(key.key))
            names.push_back(v.name);
    } else {
        names.push_back(toWide(*cmd.valueName));
    }
    std::string what = cmd.allValues ? "all values under " + fullName(k)
                                     : "the registry value " + (names[0].empty() ? std::string("(Default)") : toNarrow(names[0]));
    if (!cmd.force && !confirm("Delete " + what))
        return 1;
    // Deletion stops at the first failure; values deleted before it stay deleted.
    for (const auto& name : names)
        if (LONG rc = RegDeleteValueW(key.key, name.c_str()); rc != ERROR_SUCCESS)
            return fail(rc);
    return succeed();
}

void exportKey(HKEY key, const std::string& name, std::string& out)
{
    // Each key becomes a blank line and its bracketed full name, then its values, then each subkey
    // in turn, depth first; subkeys that cannot be opened are left out.
    out += "\n[" + name + "]\n";
    for (const auto& v : readValues(key))
        out += exportLine(v) + "\n";
    for (const auto& sub : readSubkeys(key)) {
        OpenKey child;
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child.key) == ERROR_SUCCESS)
            exportKey(child.key, name + "\\" + toNarrow(sub), out);
    }
}

int exportTo(const RegCommand& cmd, const KeyName& k)
{
    OpenKey key;
    if (LONG rc = RegOpenKeyExW(k.root, k.path.c_str(), 0, KEY_READ, &key.key); rc != ERROR_SUCCESS)
        return fail(rc);
    struct stat st;
    // An existing file at the path prompts before it is replaced, unless /y or /f was given.
    if (!cmd.force && stat(cmd.file.c_str(), &st) == 0 && !confirm("File " + cmd.file + " already exists. Overwrite"))
        return 1;
    // The format of regedit's version 5 files, written as UTF-8.
    std::string text = "Windows Registry Editor Version 5.00\n";
    exportKey(key.key, fullName(k), text);
    text += "\n";
    if (!writeFileAtomically(cmd.file, text.data(), text.size())) {
        std::fprintf(stderr, "ERROR: Cannot write %s: %s\n", cmd.file.c_str(), toNarrow(lastErrorText()).c_str());
        return 1;
    }
    return succeed();
}

} // namespace

int runRegCommand(const RegCommand& cmd)
{
    KeyName k;
    // The key is checked before the verb, so a bad key is reported even with an unknown verb.
    if (!parseKey(cmd.key, k))
        return 1;
    if (cmd.verb == "query")
        return query(cmd, k);
    if (cmd.verb == "add")
        return add(cmd, k);
    if (cmd.verb == "delete")
        return remove(cmd, k);
    if (cmd.verb == "export")
        return exportTo(cmd, k);
    std::fprintf(stderr, "ERROR: Unknown operation: %s\n", cmd.verb.c_str());
    return 1;
}
