// Installing printers, listing them, and the users' default printers.
#include "platform/spooler/printertable.h"
#include "platform/spooler/spooler.h"

#include "base/winerror.h"

#include <cstring>

namespace {

bool fail(LONG error)
{
    setLastError(uint32_t(error));
    return false;
}

// Case is folded for ASCII letters only, by mapping a–z onto A–Z. "laser" matches "LASER", but
// every other character must match exactly.
bool sameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 0x20) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 0x20) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Bytes of the UTF-16 text with its NUL: "LPT1:" takes 12.
size_t stringBytes(const std::u16string& text) { return (text.size() + 1) * sizeof(char16_t); }

// Copies `text` with its NUL to `at` and returns the place after it.
BYTE* packString(BYTE* at, const std::u16string& text, WCHAR** field)
{
    std::memcpy(at, text.c_str(), stringBytes(text));
    *field = reinterpret_cast<WCHAR*>(at);
    return at + stringBytes(text);
}

} // namespace

// Name and paper size are checked before the registry is written. The default is set from the
// record read back, so it stores the name and port as installed.
BOOL addPrinter(const PrinterDefinition& printer)
{
    if (!isValidPrinterName(printer.name))
        return fail(ERROR_INVALID_PRINTER_NAME);
    if (printer.paperWidthMm <= 0 || printer.paperHeightMm <= 0)
        return fail(ERROR_INVALID_PARAMETER);
    const LONG rc = installPrinter(printer);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    if (!defaultPrinter()) {
        if (auto record = findPrinter(printer.name))
            storeDefaultPrinter(*record);
    }
    setLastError(0);
    return TRUE;
}

BOOL deletePrinter(const WCHAR* name)
{
    if (!name)
        return fail(ERROR_INVALID_PRINTER_NAME);
    // This is read before the removal: once the printer is gone, defaultPrinter no longer returns
    // it and the default could not be recognised.
    const auto current = defaultPrinter();
    const LONG rc = removePrinter(name);
    if (rc != ERROR_SUCCESS)
        return fail(rc);
    if (current && sameName(current->name, name))
        clearDefaultPrinter();
    return TRUE;
}

BOOL EnumPrintersW(DWORD flags, const WCHAR* name, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed,
                   DWORD* returned)
{
    if (!needed || !returned)
        return fail(ERROR_INVALID_PARAMETER);
    *needed = 0;
    *returned = 0;
    // The outputs were zeroed just above, so the name and level failures report nothing needed and
    // nothing returned.
    if (name && *name)
        return fail(ERROR_INVALID_PARAMETER);
    if (level != 2)
        return fail(ERROR_INVALID_LEVEL);

    std::vector<PrinterRecord> printers;
    const auto current = defaultPrinter();
    // PRINTER_ENUM_DEFAULT wins over the other flags. Flags with none of the three give an empty
    // list, which succeeds with *needed 0 even without a buffer.
    if (flags & PRINTER_ENUM_DEFAULT) {
        if (current)
            printers.push_back(*current);
    } else if (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) {
        printers = installedPrinters();
    }

    // The buffer holds all records first, then each record's three strings. One printer "P" on
    // "LPT1:" with driver "D" needs sizeof(PRINTER_INFO_2W) + 4 + 12 + 4 bytes.
    size_t total = printers.size() * sizeof(PRINTER_INFO_2W);
    for (const PrinterRecord& p : printers)
        total += stringBytes(p.name) + stringBytes(p.port) + stringBytes(p.driverName);
    *needed = DWORD(total);
    if (!buffer || bufferSize < total)
        return printers.empty() ? TRUE : fail(ERROR_INSUFFICIENT_BUFFER);

    BYTE* strings = buffer + printers.size() * sizeof(PRINTER_INFO_2W);
    for (size_t i = 0; i < printers.size(); ++i) {
        const PrinterRecord& p = printers[i];
        // Zero-initialised so that the fields this layer does not fill stay null or 0.
        PRINTER_INFO_2W info{};
        strings = packString(strings, p.name, &info.pPrinterName);
        strings = packString(strings, p.port, &info.pPortName);
        strings = packString(strings, p.driverName, &info.pDriverName);
        info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
        if (current && sameName(current->name, p.name))
            info.Attributes |= PRINTER_ATTRIBUTE_DEFAULT;
        // The record is copied with memcpy because the caller's BYTE buffer need not be aligned
        // for it.
        std::memcpy(buffer + i * sizeof(PRINTER_INFO_2W), &info, sizeof info);
    }
    *returned = DWORD(printers.size());
    setLastError(0);
    return TRUE;
}

BOOL GetDefaultPrinterW(WCHAR* buffer, DWORD* size)
{
    if (!size)
        return fail(ERROR_INVALID_PARAMETER);
    const auto current = defaultPrinter();
    if (!current)
        return fail(ERROR_FILE_NOT_FOUND);
    // Characters, not bytes: a default named "Laser" needs 6.
    const DWORD wanted = DWORD(current->name.size() + 1);
    if (!buffer || *size < wanted) {
        *size = wanted;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, current->name.c_str(), wanted * sizeof(WCHAR));
    *size = wanted;
    return TRUE;
}

BOOL SetDefaultPrinterW(const WCHAR* printerName)
{
    if (!printerName)
        return fail(ERROR_INVALID_PRINTER_NAME);
    // findPrinter refuses an empty or invalid name, so those fail here too. The stored default
    // uses the record's name, not the caller's spelling.
    const auto record = findPrinter(printerName);
    if (!record)
        return fail(ERROR_INVALID_PRINTER_NAME);
    if (!storeDefaultPrinter(*record))
        return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}
