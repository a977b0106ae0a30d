// What the product's printer driver and viewer share: the printer's key in the user's registry and
// the finish event's name.
#pragma once

#include "platform/registry/registry.h"

#include <optional>
#include <string>

// The key name of a printer: its port with every "\" turned into "," when the port is a UNC path
// ("\\server\share"), else its name (with the same replacement).
std::u16string printerKeyName(const std::u16string& printerName, const std::u16string& port);

// "Software\Ravenquill\<key name>" of the current user, opened (never created) for reading and
// writing; it closes itself.
class PrinterKey {
public:
    explicit PrinterKey(const std::u16string& keyName);
    ~PrinterKey();
    PrinterKey(const PrinterKey&) = delete;
    PrinterKey& operator=(const PrinterKey&) = delete;

    bool isOpen() const { return key_ != nullptr; }
    std::optional<DWORD> dword(const char16_t* name) const;
    std::u16string string(const char16_t* name) const;
    bool setString(const char16_t* name, const std::u16string& text);

private:
    HKEY key_ = nullptr;
};

// The product printer the system used last: "printerName" of "Software\Ravenquill\", else the
// standard printer's name.
std::u16string lastUsedPrinter();

// The finish event's full name ("Local\FinishPrintEv" on the systems the product supports).
std::u16string finishEventName();

// A whole number from the environment, or `fallback` when the variable is unset or not a number.
long environmentNumber(const char* name, long fallback);
bool environmentFlag(const char* name);
