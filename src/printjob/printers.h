// The product's PDF printers: finding them among the installed printers (by driver name, or by the
// port a printer is given by), the Windows default printer, the printer-driver folder, and the
// settings of one product printer, kept in its registry key under the user's hive.
#pragma once

#include "base/text.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "printjob/limits.h"
#include "printjob/userhive.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The driver name of every product printer, and the name of the product's standard printer.
inline constexpr std::u16string_view kProductPrinterName = u"Hollowel Ravenquill";

// The text with every "\" turned into ",".
std::u16string replaceBackslashWithComma(std::u16string_view text);

// A table of at most kMaxPrinterSettings name/value pairs; names are unique without regard to case.
class StringMap {
public:
    StringMap() = default;
    virtual ~StringMap() { clear(); }

    // Sets the value of `name` (a null value counts as ""). False, after a debugger line, when the
    // name is new and all entries are in use.
    bool set(std::u16string_view name, const char16_t* value);
    // The value of `name`, or null.
    const std::u16string* find(std::u16string_view name) const;
    // Removes the pair; the later entries move up one place. False when there was none.
    bool remove(std::u16string_view name);
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    const std::pair<std::u16string, std::u16string>& at(size_t index) const { return entries_.at(index); }

private:
    std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

// One printer of a walk over the installed printers; returning true stops the walk.
class PrinterIteratorCallback {
public:
    virtual ~PrinterIteratorCallback() = default;
    virtual bool visit(const PRINTER_INFO_2W& info) = 0;
};

// Walks the local and connected printers in the spooler's order. True when a visit stopped the walk;
// false when none did, when there are no printers or when the listing fails.
bool enumPrinters(PrinterIteratorCallback& callback);

// Finds the product printer on a port; the port may be written with "," in place of "\".
class FindPort : public PrinterIteratorCallback {
public:
    explicit FindPort(std::u16string_view wantedPort) : wantedPort_(wantedPort) {}
    bool visit(const PRINTER_INFO_2W& info) override;
    // The printer found; empty before the walk and when none matched.
    const std::u16string& printerName() const { return printerName_; }

private:
    std::u16string printerName_;
    std::u16string wantedPort_;
};

// The product printers of this machine: every printer whose driver name begins with the product's
// name, with the address the system reaches it by (the port with "," for "\" when the port is a UNC
// path, else the printer's name).
class HlwPrintersList {
public:
    class FindHollowelPrintersIterator : public PrinterIteratorCallback {
    public:
        explicit FindHollowelPrintersIterator(HlwPrintersList& list) : list_(list) {}
        bool visit(const PRINTER_INFO_2W& info) override;

    private:
        HlwPrintersList& list_;
    };

    // Walks all printers and collects the product printers (appending to the lists).
    void collect();
    const std::vector<std::u16string>& names() const { return names_; }
    const std::vector<std::u16string>& addresses() const { return addresses_; }

private:
    std::vector<std::u16string> names_;
    std::vector<std::u16string> addresses_;
};

// The product printer to use when none was named: the standard printer when it is installed, else
// the product printer the user used last (the "printerName" value, else the standard name).
std::u16string defaultProductPrinterName();

// The settings of one product printer. Built from a printer name, from a port text (beginning with
// "," or "\"), or from nothing (the printer the user used last).
class PrinterSettings {
public:
    explicit PrinterSettings(std::u16string_view text = {});

    // The printer the user used last ("printerName"), else the standard printer's name. Always true.
    bool loadDefaultName();
    void setName(std::u16string_view name) { printerName_ = std::u16string(name); }
    // Stores "printerName" (the port text, else the printer name, else the standard name) in the
    // product key of the user's hive.
    bool saveAsDefaultName();

    // Writes a value into the printer's key (created with its defaults when missing) and mirrors it in
    // the settings table.
    bool setDword(const char16_t* valueName, DWORD value);
    bool setString(const char16_t* valueName, std::u16string_view text);
    // Deletes a value from the printer's key; a value that was not there counts as deleted.
    bool deleteValue(const char16_t* valueName);

    // Imports the pairs of the section (null: the printer's own) of "hlwconf.ini" in the driver
    // folder into the settings table and, when asked, into the printer's key: a value of decimal
    // digits only as a DWORD, anything else as a string. False when there is no such file or section.
    bool loadPrinterConfig(bool writeToRegistry, const char16_t* section);

    // The port text when set, else the printer name, else the standard name, with "," for "\".
    std::u16string keyName() const;
    const std::u16string& printerName() const { return printerName_; }
    const std::u16string& portText() const { return portText_; }
    const StringMap& settings() const { return settings_; }

private:
    std::u16string printerName_;
    StringMap settings_;
    std::u16string portText_;
};

// The printer's key "Software\Ravenquill\<key name>" under the user's hive, opened with `access`. A key
// that this call created gets its defaults (initPrinterKey) before it is returned. An empty holder
// when the key cannot be opened or its path would exceed 259 characters.
UserRegistryKey openPrinterKey(PrinterSettings& settings, REGSAM access);
// A REG_DWORD value of four bytes in the printer's key; empty when the key or such a value cannot be
// read.
std::optional<DWORD> readPrinterDword(PrinterSettings& settings, const char16_t* name);
// The defaults a new printer key receives, then the pairs of "hlwconf.ini" ([init], then the
// printer's own section) over them.
void initPrinterKey(PrinterSettings& settings);

// The printer-driver folder with the version level of the product's drivers ("<folder>/3/"). False
// when it cannot be found or does not fit in `count` characters with its terminator.
bool getPrinterDriverDir(std::u16string& folder, size_t count);
// A file in that folder; false unless the whole path stays below `count` characters.
bool driverDirFile(std::u16string& path, size_t count, std::u16string_view fileName);

// The Windows default printer into `buffer`; `count` (characters with the terminator) is the buffer's
// size in and the size needed out. False when there is none or it does not fit.
bool getDefaultPrinter(char16_t* buffer, DWORD& count);
// Makes the named printer the Windows default printer; failures go to the debugger output.
bool DPSetDefaultPrinter(const char16_t* printerName);
