/*
 * Keeps the printer table in the machine registry, one subkey per printer under the Printers key,
 * holding Name, Printer Driver, Port, PaperWidth, PaperHeight and DriverProgram. The caller's
 * default printer lives in the Device value of its own hive. Every function opens the keys it
 * needs afresh and closes them through OpenKey, so nothing is cached between calls. The default is
 * stored by name and resolved through findPrinter on each read, so it only counts while that
 * printer is installed.
 */
#include "platform/spooler/printertable.h"

#include "platform/registry/regkey.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"

#include "base/text.h"

#include <utility>

namespace {

constexpr const char16_t* kPrintersKey = u"System\\CurrentControlSet\\Control\\Print\\Printers";
constexpr const char16_t* kUserWindowsKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr const char16_t* kDeviceValue = u"Device";
constexpr size_t kMaxPrinterName = 220;

// Owns one key handle and closes it on scope exit. Copying is deleted so the handle is closed
// once, and out() hands its slot to the registry functions that open a key.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey()
    {
        if (key_)
            RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// This is whatever readStringValue leaves in a string that starts empty; its result is not
// checked, so a missing value and an empty one look alike.
std::u16string readString(HKEY key, const char16_t* name)
{
    std::u16string text;
    readStringValue(key, name, text);
    return text;
}

// A missing value, a failed read and a value that is not REG_DWORD all give 0.
DWORD readDword(HKEY key, const char16_t* name)
{
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS
        || type != REG_DWORD)
        return 0;
    return value;
}

std::optional<PrinterRecord> readPrinter(HKEY printers, const std::u16string& keyName)
{
    OpenKey key;
    if (RegOpenKeyExW(printers, keyName.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return std::nullopt;
    PrinterRecord record;
    record.name = readString(key.get(), u"Name");
    // A record without a Name value takes its key's name.
    if (record.name.empty())
        record.name = keyName;
    record.driverName = readString(key.get(), u"Printer Driver");
    record.port = readString(key.get(), u"Port");
    record.paperWidthMm = readDword(key.get(), u"PaperWidth");
    record.paperHeightMm = readDword(key.get(), u"PaperHeight");
    record.driverProgram = readString(key.get(), u"DriverProgram");
    return record;
}

LONG writeString(HKEY key, const char16_t* name, const std::u16string& text)
{
    // The size counts the NUL too, at two bytes per UTF-16 unit.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * 2));
}

LONG writeDword(HKEY key, const char16_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

} // namespace

LONG installPrinter(const PrinterDefinition& printer)
{
    std::u16string path = kPrintersKey;
    path += u'\\';
    path += printer.name;
    OpenKey key;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, key.out(), &disposition);
    if (rc != ERROR_SUCCESS)
        return rc;
    // An existing key fails here, before any of its values are overwritten.
    if (disposition != REG_CREATED_NEW_KEY)
        return ERROR_PRINTER_ALREADY_EXISTS;
    const std::u16string program = toWide(printer.driverProgram);
    // All six writes run even after one fails. The last failing code is returned, and the key
    // stays with whatever values were written.
    for (LONG step : {writeString(key.get(), u"Name", printer.name),
                      writeString(key.get(), u"Printer Driver", printer.driverName),
                      writeString(key.get(), u"Port", printer.port),
                      writeDword(key.get(), u"PaperWidth", DWORD(printer.paperWidthMm)),
                      writeDword(key.get(), u"PaperHeight", DWORD(printer.paperHeightMm)),
                      writeString(key.get(), u"DriverProgram", program)})
        if (step != ERROR_SUCCESS)
            rc = step;
    return rc;
}

LONG removePrinter(std::u16string_view name)
{
    if (!isValidPrinterName(name))
        return ERROR_INVALID_PRINTER_NAME;
    OpenKey root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_ALL_ACCESS, root.out()) != ERROR_SUCCESS)
        return ERROR_INVALID_PRINTER_NAME;
    const std::u16string keyName(name);
    // Every failure, a missing printer included, is reported as ERROR_INVALID_PRINTER_NAME.
    // RegDeleteTreeW takes the key's subkeys with it.
    return RegDeleteTreeW(root.get(), keyName.c_str()) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_PRINTER_NAME;
}

bool isValidPrinterName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxPrinterName)
        return false;
    // A "\" would reach into another key's path, and a "," would cut the name short in the Device
    // value.
    return name.find_first_of(u"\\,") == std::u16string_view::npos;
}

std::vector<PrinterRecord> installedPrinters()
{
    std::vector<PrinterRecord> printers;
    OpenKey root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_READ, root.out()) != ERROR_SUCCESS)
        return printers;
    // Enumeration stops at the first error, the end of the list included. A subkey that cannot be
    // opened is skipped.
    for (DWORD index = 0;; ++index) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        DWORD length = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(root.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (auto record = readPrinter(root.get(), std::u16string(name, length)))
            printers.push_back(std::move(*record));
    }
    return printers;
}

std::optional<PrinterRecord> findPrinter(std::u16string_view name)
{
    if (!isValidPrinterName(name))
        return std::nullopt;
    OpenKey root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_READ, root.out()) != ERROR_SUCCESS)
        return std::nullopt;
    return readPrinter(root.get(), std::u16string(name));
}

std::optional<PrinterRecord> defaultPrinter()
{
    OpenKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserWindowsKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return std::nullopt;
    const std::u16string device = readString(key.get(), kDeviceValue);
    // "Laser,winspool,LPT1:" gives "Laser". Without a comma the whole value is the name, and an
    // empty or missing value finds no printer.
    return findPrinter(std::u16string_view(device).substr(0, device.find(u',')));
}

bool storeDefaultPrinter(const PrinterRecord& printer)
{
    OpenKey key;
    // The key is created when missing, so a user with no default yet can get one.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kUserWindowsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, key.out(), nullptr)
        != ERROR_SUCCESS)
        return false;
    std::u16string device = printer.name;
    device += u",winspool,";
    device += printer.port;
    return RegSetValueExW(key.get(), kDeviceValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(device.c_str()),
                          DWORD((device.size() + 1) * 2))
           == ERROR_SUCCESS;
}

void clearDefaultPrinter()
{
    // A failure is ignored: without the key or the value there is no default to forget.
    OpenKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserWindowsKey, 0, KEY_SET_VALUE, key.out()) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), kDeviceValue);
}
