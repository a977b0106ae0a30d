/*
 * Opens a printer's own key under the product's key of the current user and reads or writes its
 * values, the key name coming from printerKeyName. The free functions give the printer name the
 * system recorded last, the finish event's name by system version, and numbers or flags taken from
 * environment variables.
 */
#include "printerkey.h"

#include "base/text.h"
#include "platform/registry/regkey.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char16_t* kProductKey = u"Software\\Ravenquill\\";

// A backslash separates key levels, so the name is kept one level deep by turning each backslash
// into a comma.
std::u16string withCommas(std::u16string text)
{
    for (char16_t& c : text)
        if (c == u'\\')
            c = u',';
    return text;
}

} // namespace

std::u16string printerKeyName(const std::u16string& printerName, const std::u16string& port)
{
    // Only a port starting with two backslashes counts: "\\srv\p" gives ",,srv,p"; any other port,
    // an empty one included, falls back to the printer name.
    if (port.rfind(u"\\\\", 0) == 0)
        return withCommas(port);
    return withCommas(printerName);
}

PrinterKey::PrinterKey(const std::u16string& keyName)
{
    std::u16string path = kProductKey;
    path += keyName;
    // An empty name would open the product key itself, so it counts as a failed open; key_ is set
    // to null on any failure, and isOpen and every reader check only key_.
    if (keyName.empty()
        || RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS)
        key_ = nullptr;
}

PrinterKey::~PrinterKey()
{
    if (key_)
        RegCloseKey(key_);
}

std::optional<DWORD> PrinterKey::dword(const char16_t* name) const
{
    DWORD value = 0;
    DWORD type = 0;
    // Only a stored REG_DWORD of at most four bytes is read; any other type, a missing value or a
    // closed key gives nullopt.
    DWORD bytes = sizeof value;
    if (!key_ || RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS
        || type != REG_DWORD)
        return std::nullopt;
    return value;
}

std::u16string PrinterKey::string(const char16_t* name) const
{
    std::u16string text;
    readStringValue(key_, name, text);
    return text;
}

bool PrinterKey::setString(const char16_t* name, const std::u16string& text)
{
    // The size counts the terminating NUL at two bytes a unit: "ab" is stored as 6 bytes.
    return key_
           && RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * 2))
                  == ERROR_SUCCESS;
}

std::u16string lastUsedPrinter()
{
    HKEY key = nullptr;
    std::u16string name;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Ravenquill", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        char16_t buffer[260] = {};
        // One unit short of the buffer, so the zeroed last unit always ends the string even when
        // the stored value lacks its NUL.
        DWORD bytes = sizeof buffer - sizeof(char16_t);
        if (RegQueryValueExW(key, u"printerName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes)
                == ERROR_SUCCESS
            && type == REG_SZ)
            name = buffer;
        RegCloseKey(key);
    }
    // A missing or empty value gives a fixed default name.
    return name.empty() ? u"Hollowel Ravenquill" : name;
}

std::u16string finishEventName() { return osMajorVersion() >= 5 ? u"Local\\FinishPrintEv" : u"FinishPrintEv"; }

long environmentNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    long value = 0;
    // The whole text must be a decimal number: "250" gives 250, while "250ms" or an overflowing
    // value gives the fallback.
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
    return error == std::errc() && *end == 0 ? value : fallback;
}

bool environmentFlag(const char* name)
{
    const char* text = std::getenv(name);
    // Any non-empty value but "0" turns the flag on, "false" included.
    return text && *text && std::strcmp(text, "0") != 0;
}
