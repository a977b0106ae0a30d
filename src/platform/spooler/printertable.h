// The printer table and the users' default printers in the registry. Internal to the spooler.
#pragma once

#include "platform/wintypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PrinterRecord {
    std::u16string name; // as it was installed
    std::u16string driverName;
    std::u16string port;
    DWORD paperWidthMm = 0;
    DWORD paperHeightMm = 0;
    std::u16string driverProgram;
};

// Whether `name` can name a printer: 1 to 220 characters, no "\" and no ",".
bool isValidPrinterName(std::u16string_view name);

// Every installed printer, ordered by name without regard to case.
std::vector<PrinterRecord> installedPrinters();
// The printer of that name (case ignored), if installed.
std::optional<PrinterRecord> findPrinter(std::u16string_view name);

struct PrinterDefinition;
// Creates the printer's entry; ERROR_SUCCESS, ERROR_PRINTER_ALREADY_EXISTS or a registry error.
LONG installPrinter(const PrinterDefinition& printer);
// Removes the printer's entry; ERROR_SUCCESS or ERROR_INVALID_PRINTER_NAME.
LONG removePrinter(std::u16string_view name);

// The caller's default printer when it names an installed printer.
std::optional<PrinterRecord> defaultPrinter();
// Stores the caller's default printer; false when the user's hive cannot be written.
bool storeDefaultPrinter(const PrinterRecord& printer);
// Forgets the caller's default printer.
void clearDefaultPrinter();
