/*
 * Finds the product's printers by walking the spooler's printer list with callback objects, and
 * keeps each product printer's settings in its own key below the product key of the user's hive.
 * PrinterSettings names the printer by name, by port text or by the last-used value, and derives
 * the key name from that. openPrinterKey opens the key; when it had to create it, initPrinterKey
 * fills it with fixed defaults and then imports sections of the driver folder's config file. Each
 * setter writes the registry first and mirrors a successful write in the in-memory StringMap. The
 * driver folder is looked up once per root and cached behind a mutex.
 */
#include "printjob/printers.h"

#include "base/diag.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/inifile.h"
#include "platform/process/knownfolders.h"
#include "printjob/appdata.h"
#include "printjob/utilities.h"

#include <charconv>
#include <mutex>

namespace {

// Prefix of every key path built by productKeyPath; the trailing backslash makes the appended key
// name a subkey.
constexpr std::u16string_view kProductKey = u"Software\\Ravenquill\\";
// The viewer's arguments that a new printer key's ExecCmdLine carries for the printer side to fill.
constexpr std::u16string_view kViewerNavArguments = u" -nav=\"%s\" -docname=\"%s\"";

// True only for a nonempty run of ASCII digits, so "", "-1" and " 5" give false and never reach
// the DWORD branch of loadPrinterConfig.
bool isDecimalDigits(std::u16string_view text)
{
    if (text.empty())
        return false;
    for (char16_t c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

std::u16string productKeyPath(std::u16string_view keyName)
{
    std::u16string path(kProductKey);
    path += keyName;
    return path;
}

// The driver folder of the root in force (tests change the root), looked up once per root.
struct DriverFolderCache {
    std::mutex lock;
    // The root string the folder was looked up under; a different ravenquillRoot() forces a new
    // look-up.
    std::string root;
    // Empty means not found yet; an empty result is not kept, so it is looked up again on the next
    // call.
    std::u16string folder;
};

DriverFolderCache& driverFolderCache()
{
    // Function-local static: built on first use and shared by every thread of the process.
    static DriverFolderCache cache;
    return cache;
}

std::u16string lookUpDriverFolder()
{
    DWORD needed = 0;
    // Sizing call with no buffer: it only reports the size needed, in bytes.
    GetPrinterDriverDirectoryW(nullptr, nullptr, 1, nullptr, 0, &needed);
    if (needed == 0)
        return {};
    // Bytes become UTF-16 units, plus 10 units of slack so that a terminator lies inside the
    // buffer; e.g. 60 bytes needed gives 30 + 10 = 40 units.
    std::u16string buffer(needed / sizeof(char16_t) + 10, u'\0');
    if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<BYTE*>(buffer.data()),
                                    DWORD(buffer.size() * sizeof(char16_t)), &needed))
        return {};
    // Cuts the string at the API's terminator, dropping the slack.
    buffer.resize(buffer.find(u'\0'));
    if (buffer.empty())
        return {};
    // The version level of the drivers: "3" from Windows 2000 on, a folder of its own here.
    buffer += osMajorVersion() >= 5 ? u"/3/" : u"/";
    return buffer;
}

} // namespace

// Comma form of a UNC port or printer name, used as one registry key name because "\" separates
// key levels; "\\srv\q" becomes ",,srv,q".
std::u16string replaceBackslashWithComma(std::u16string_view text)
{
    std::u16string result(text);
    for (char16_t& c : result)
        if (c == u'\\')
            c = u',';
    return result;
}

// ---- StringMap ----

bool StringMap::set(std::u16string_view name, const char16_t* value)
{
    // A null value is stored as empty text.
    const std::u16string text = value ? value : u"";
    // A name already present, in any case, is updated in place even when the table is full; the
    // stored name keeps its first spelling.
    for (auto& entry : entries_)
        if (equalsNoCase(entry.first, name)) {
            entry.second = text;
            return true;
        }
    // The limit applies only to names not yet in the table.
    if (entries_.size() >= kMaxPrinterSettings) {
        outputDebugString("Help!! too many parms \n");
        return false;
    }
    entries_.emplace_back(std::u16string(name), text);
    return true;
}

const std::u16string* StringMap::find(std::u16string_view name) const
{
    for (const auto& entry : entries_)
        if (equalsNoCase(entry.first, name))
            return &entry.second;
    return nullptr;
}

bool StringMap::remove(std::u16string_view name)
{
    // Only the first match is erased; set keeps names unique, so there is at most one.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (equalsNoCase(it->first, name)) {
            entries_.erase(it);
            return true;
        }
    return false;
}

// ---- Printer walks ----

bool enumPrinters(PrinterIteratorCallback& callback)
{
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    // Sizing call: it fails for lack of a buffer but fills `needed`.
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0)
        return false;
    // The list may grow between the two calls: ask again with the new size.
    std::vector<BYTE> buffer;
    // At most four tries; if every try is too small, count is left at 0, the walk below visits
    // nothing and false is returned.
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.assign(needed, 0);
        if (EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
            break;
        if (getLastError() != winerr::InsufficientBuffer)
            return false;
        count = 0;
    }
    // A level-2 listing is an array of PRINTER_INFO_2W at the start of the buffer, with its
    // strings stored later in the same buffer, so the buffer must outlive the visits.
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
        if (callback.visit(info[i]))
            return true;
    return false;
}

bool FindPort::visit(const PRINTER_INFO_2W& info)
{
    // The driver name must equal the product name, ignoring case; HlwPrintersList instead accepts
    // any driver name that begins with it.
    if (!info.pDriverName || !equalsNoCase(info.pDriverName, kProductPrinterName) || !info.pPortName)
        return false;
    const std::u16string_view port = info.pPortName;
    // The wanted port may be written either way: ",,srv,q" matches a printer on port "\\srv\q"
    // through that port's comma form.
    if (!equalsNoCase(port, wantedPort_) && !equalsNoCase(replaceBackslashWithComma(port), wantedPort_))
        return false;
    printerName_ = info.pPrinterName ? info.pPrinterName : u"";
    return true;
}

bool HlwPrintersList::FindHollowelPrintersIterator::visit(const PRINTER_INFO_2W& info)
{
    if (!info.pDriverName || !info.pPrinterName || !startsWithNoCase(info.pDriverName, kProductPrinterName))
        return false;
    // Each accepted printer adds one name and one address, so names() and addresses() stay
    // index-aligned.
    list_.names_.emplace_back(info.pPrinterName);
    const std::u16string_view port = info.pPortName ? info.pPortName : u"";
    // A port beginning with "\\" is a UNC path and its comma form is the address; other printers
    // are reached by their own name.
    if (port.substr(0, 2) == u"\\\\")
        list_.addresses_.push_back(replaceBackslashWithComma(port));
    else
        list_.addresses_.emplace_back(info.pPrinterName);
    // Always false, so the walk covers every printer.
    return false;
}

void HlwPrintersList::collect()
{
    // Appends to the lists already held; a second collect lists each printer again.
    FindHollowelPrintersIterator iterator(*this);
    enumPrinters(iterator);
}

std::u16string defaultProductPrinterName()
{
    HlwPrintersList list;
    list.collect();
    for (const std::u16string& name : list.names())
        if (equalsNoCase(name, kProductPrinterName))
            return std::u16string(kProductPrinterName);
    // A default-constructed PrinterSettings runs loadDefaultName: the last-used value, else the
    // standard name.
    PrinterSettings settings;
    return settings.printerName();
}

// ---- PrinterSettings ----

PrinterSettings::PrinterSettings(std::u16string_view text)
{
    if (text.empty()) {
        loadDefaultName();
    } else if (text[0] == u',' || text[0] == u'\\') {
        portText_ = std::u16string(text);
        FindPort finder(text);
        enumPrinters(finder);
        printerName_ = finder.printerName();
    } else {
        printerName_ = std::u16string(text);
    }
}

bool PrinterSettings::loadDefaultName()
{
    // The table is cleared first, so settings loaded for another name do not carry over.
    settings_.clear();
    UserRegistryKey key = openUserRegistryKey(KEY_QUERY_VALUE, u"Software\\Ravenquill\\");
    std::u16string name;
    if (key) {
        char16_t buffer[260] = {};
        DWORD type = 0;
        // One unit short of the buffer, so the last unit stays zero and a value that fills the
        // space still ends in NUL (at most 259 units are read).
        DWORD bytes = sizeof buffer - sizeof(char16_t);
        if (RegQueryValueExW(key.key(), u"printerName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes)
                == ERROR_SUCCESS
            && type == REG_SZ)
            name = buffer;
    }
    // A failed read, or a value of a type other than REG_SZ, leaves the name empty and falls back
    // to the standard printer.
    printerName_ = name.empty() ? std::u16string(kProductPrinterName) : name;
    return true;
}

bool PrinterSettings::saveAsDefaultName()
{
    UserRegistryKey key = openUserRegistryKey(KEY_QUERY_VALUE | KEY_SET_VALUE, u"Software\\Ravenquill\\");
    if (!key)
        return false;
    // Port text comes before the name, so the constructor later finds a printer given by port
    // through that same port.
    const std::u16string name = !portText_.empty()      ? portText_
                                : !printerName_.empty() ? printerName_
                                                        : std::u16string(kProductPrinterName);
    // The byte count includes the terminator.
    return RegSetValueExW(key.key(), u"printerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                          DWORD((name.size() + 1) * sizeof(char16_t)))
           == ERROR_SUCCESS;
}

std::u16string PrinterSettings::keyName() const
{
    if (!portText_.empty())
        return replaceBackslashWithComma(portText_);
    if (!printerName_.empty())
        return replaceBackslashWithComma(printerName_);
    return std::u16string(kProductPrinterName);
}

bool PrinterSettings::setDword(const char16_t* valueName, DWORD value)
{
    UserRegistryKey key = openPrinterKey(*this, KEY_SET_VALUE);
    if (!key
        || RegSetValueExW(key.key(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value)
               != ERROR_SUCCESS)
        return false;
    // Only successful writes are mirrored, with the number as decimal text, e.g. 600 as "600".
    settings_.set(valueName, toWide(formatText("%d", int(value))).c_str());
    return true;
}

bool PrinterSettings::setString(const char16_t* valueName, std::u16string_view text)
{
    UserRegistryKey key = openPrinterKey(*this, KEY_SET_VALUE);
    const std::u16string value(text);
    if (!key
        || RegSetValueExW(key.key(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD((value.size() + 1) * sizeof(char16_t)))
               != ERROR_SUCCESS)
        return false;
    settings_.set(valueName, value.c_str());
    return true;
}

bool PrinterSettings::deleteValue(const char16_t* valueName)
{
    UserRegistryKey key = openPrinterKey(*this, KEY_SET_VALUE);
    if (!key)
        return false;
    const LONG rc = RegDeleteValueW(key.key(), valueName);
    // A value already missing counts as removed, so its table entry is dropped as well.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return false;
    settings_.remove(valueName);
    return true;
}

bool PrinterSettings::loadPrinterConfig(bool writeToRegistry, const char16_t* section)
{
    std::u16string file;
    if (!driverDirFile(file, 260, u"hlwconf.ini"))
        return false;
    // A nonempty explicit section wins; otherwise the printer's own key name is used, which
    // already has commas for backslashes.
    const std::u16string sectionName =
        replaceBackslashWithComma(section && *section ? std::u16string(section) : keyName());
    if (sectionName.empty())
        return false;
    // The whole section is read: a cut line would store a wrong value.
    std::vector<std::u16string> lines;
    // A missing file or a missing or empty section gives false without touching the table.
    if (!readIniSection(toNarrow(file), sectionName, lines) || lines.empty())
        return false;
    for (const std::u16string& line : lines) {
        const size_t equals = line.find(u'=');
        // Lines with no "=", an empty name ("=5") or an empty value ("x=") are skipped.
        if (equals == std::u16string::npos || equals == 0 || equals + 1 == line.size())
            continue;
        const std::u16string name = line.substr(0, equals);
        const std::u16string value = line.substr(equals + 1);
        // The table takes the pair even when writeToRegistry is false.
        settings_.set(name, value.c_str());
        if (!writeToRegistry)
            continue;
        // The key is opened anew for each line; if it cannot be opened, the pair stays in the
        // table only.
        UserRegistryKey key = openPrinterKey(*this, KEY_SET_VALUE);
        if (!key)
            continue;
        // Digits that do not fit in a DWORD stay text rather than wrap to another number.
        DWORD number = 0;
        const std::string digits = toNarrow(value);
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // "600" parses to its end and is stored as REG_DWORD 600. "4294967296" overflows
        // (from_chars reports result_out_of_range) and "90%" fails isDecimalDigits, so both are
        // stored as REG_SZ.
        if (isDecimalDigits(value) && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size())
            RegSetValueExW(key.key(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number);
        else
            RegSetValueExW(key.key(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * sizeof(char16_t)));
    }
    // True once the section had lines, whatever the individual writes returned.
    return true;
}

UserRegistryKey openPrinterKey(PrinterSettings& settings, REGSAM access)
{
    const std::u16string keyName = settings.keyName();
    const std::u16string path = productKeyPath(keyName);
    // A path over the limit gives an empty holder, which every caller treats as failure.
    if (path.size() > kMaxPrinterKeyPath)
        return {};
    UserRegistryKey key = openUserRegistryKey(access, path.c_str());
    // Only a key this call created gets defaults. The setters in initPrinterKey reopen it, but it
    // exists by then, so the nested opens report REG_OPENED_EXISTING_KEY and do not recurse.
    if (key && key.disposition() == REG_CREATED_NEW_KEY && !keyName.empty())
        initPrinterKey(settings);
    return key;
}

std::optional<DWORD> readPrinterDword(PrinterSettings& settings, const char16_t* name)
{
    UserRegistryKey key = openPrinterKey(settings, KEY_QUERY_VALUE);
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    // Both the type and the size must match, so a REG_QWORD, or a REG_SZ holding digits, is not
    // read.
    if (!key || RegQueryValueExW(key.key(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size)
                    != ERROR_SUCCESS
        || type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

void initPrinterKey(PrinterSettings& settings)
{
    // Records this printer as the last used, in the product key.
    settings.saveAsDefaultName();
    settings.setDword(u"NextAction", 3);
    settings.setDword(u"SaveFilenameAction", 3);
    const std::u16string appData = getAppDataFolder();
    if (!appData.empty())
        settings.setString(u"DefaultSaveDir", appData);
    std::u16string documents = knownFolderPath(KnownFolder::Documents);
    // Without a Documents folder, LastDir falls back to the app-data folder.
    if (documents.empty())
        documents = appData;
    if (!documents.empty())
        settings.setString(u"LastDir", documents);
    std::u16string viewer;
    // The viewer's path may take up to 290 units, but the whole command line must stay under 260
    // units, else ExecCmdLine is not written.
    if (driverDirFile(viewer, 290, u"hlwview.exe") && viewer.size() + kViewerNavArguments.size() < 260) {
        viewer += kViewerNavArguments;
        settings.setString(u"ExecCmdLine", viewer);
    }
    settings.setString(u"DefaultSaveFilename", u"{DOC}.pdf");
    settings.setDword(u"resIndex", 3);
    settings.setDword(u"jpegImageQuality", 90);
    settings.setDword(u"imageDPI", 600);
    settings.setDword(u"TrimNameChar", 45); // "-"
    settings.setDword(u"showLorvaneButton", 0);
    // [init], then the printer's own section, are written over the defaults above; a later pair
    // replaces an earlier one of the same name.
    settings.loadPrinterConfig(true, u"init");
    // Held in a local so the pointer passed in stays valid for the whole call.
    const std::u16string ownSection = settings.keyName();
    settings.loadPrinterConfig(true, ownSection.c_str());
}

// ---- Driver folder and default printer ----

bool getPrinterDriverDir(std::u16string& folder, size_t count)
{
    DriverFolderCache& cache = driverFolderCache();
    std::u16string found;
    {
        // The check and the look-up run under the lock, so threads asking at once cause one
        // look-up per root.
        std::lock_guard lock(cache.lock);
        const std::string root = ravenquillRoot();
        if (cache.folder.empty() || cache.root != root) {
            cache.folder = lookUpDriverFolder();
            cache.root = root;
        }
        found = cache.folder;
    }
    // Room is needed for a terminator: with count 260 a 259-unit folder fits and a 260-unit one
    // does not.
    if (found.empty() || found.size() + 1 > count)
        return false;
    folder = found;
    return true;
}

bool driverDirFile(std::u16string& path, size_t count, std::u16string_view fileName)
{
    std::u16string folder;
    // The same rule for the whole path: folder plus file name must stay below count.
    if (!getPrinterDriverDir(folder, count) || folder.size() + fileName.size() >= count)
        return false;
    path = folder;
    path += fileName;
    return true;
}

bool getDefaultPrinter(char16_t* buffer, DWORD& count)
{
    return GetDefaultPrinterW(buffer, &count) != FALSE;
}

bool DPSetDefaultPrinter(const char16_t* printerName)
{
    if (!printerName) {
        debugLogW("DPSetDefaultPrinter - null printername");
        return false;
    }
    if (!SetDefaultPrinterW(printerName)) {
        debugLogW("DPSetDefaultPrinter - fnSetDefaultPrinter failed");
        return false;
    }
    // Windows programs hear of the change through a WM_WININICHANGE broadcast; the spooler's readers here
    // look the default up each time.
    return true;
}
