/*
 * Builds the add-in's command bar and carries out its print commands. makeAddinCommandBars lists
 * the printers whose driver name starts with the product driver's name and gives each a popup with
 * a print control, plus one control for the default printer. Each command calls printActive, which
 * asks the ActivePdf callback for the file, reads the printer's options from its key under
 * HKEY_CURRENT_USER, sets KeepLinks only around printDocument and writes any failure text to
 * OfficePrintError in the same key.
 */
#include "platform/office/addin.h"

#include "base/text.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace {

constexpr std::u16string_view kProductDriver = u"Hollowel Ravenquill";

std::vector<std::u16string> productPrinters()
{
    DWORD needed = 0;
    DWORD count = 0;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    // First call without a buffer only to learn the size needed; its failure is expected and
    // ignored.
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    std::vector<std::u16string> names;
    // `needed` of 0 means no printers or a failed query; either way the list is empty.
    if (needed == 0 || !EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
        return names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        // Case-insensitive prefix match, so driver names that carry more after the product name
        // still count; printers without a name are skipped.
        const std::u16string_view driver = info[i].pDriverName ? info[i].pDriverName : u"";
        if (info[i].pPrinterName && driver.size() >= kProductDriver.size()
            && equalsNoCase(driver.substr(0, kProductDriver.size()), kProductDriver))
            names.emplace_back(info[i].pPrinterName);
    }
    return names;
}

std::u16string defaultPrinter()
{
    WCHAR name[260];
    DWORD size = 260;
    // A failed call gives an empty name.
    return GetDefaultPrinterW(name, &size) ? std::u16string(name) : std::u16string();
}

// The add-in and the printing tool talk through the printer's key. Printer names hold no "\" or ",",
// so the key is named after the printer.
std::u16string printerKeyPath(const std::u16string& printer)
{
    return u"Software\\Ravenquill\\" + printer;
}

// An option the tool set in the printer's key for this command ("OfficePrintBookmarks",
// "OfficePrintLinks"); it stays on when it is absent.
bool optionWanted(const std::u16string& printer, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, printerKeyPath(printer).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return true;
    // Starts at 1 so a failed read leaves the option on; a value of another type counts as absent
    // too.
    DWORD value = 1;
    DWORD type = 0;
    DWORD size = sizeof value;
    const bool read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS
                      && type == REG_DWORD;
    RegCloseKey(key);
    // Only an existing REG_DWORD of 0 turns the option off.
    return !read || value != 0;
}

// The printer takes a PDF job as it comes, with the links LibreOffice wrote into it, unless the
// job's "KeepLinks" says 0. The add-in sets it for its own print only and takes it away after, so
// no other job of the printer inherits it.
void setKeepLinks(const std::u16string& printer, std::optional<DWORD> keep)
{
    HKEY key = nullptr;
    // Creates the key when missing; when that fails nothing is written and the job prints without
    // KeepLinks.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, printerKeyPath(printer).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr)
        != ERROR_SUCCESS)
        return;
    if (keep)
        RegSetValueExW(key, u"KeepLinks", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*keep), sizeof *keep);
    else
        RegDeleteValueW(key, u"KeepLinks");
    RegCloseKey(key);
}

void reportFailure(const std::u16string& printer, const std::u16string& text)
{
    const std::u16string path = printerKeyPath(printer);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, u"OfficePrintError", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

void printActive(const ActivePdf& activePdf, std::u16string printer)
{
    // An empty name, from the default-printer command, becomes the default printer, which then
    // also names the key for options and errors.
    if (printer.empty())
        printer = defaultPrinter();
    // The callback gets the bookmarks option and returns the PDF's path, empty when there is no
    // document.
    const std::string file = activePdf(optionWanted(printer, u"OfficePrintBookmarks"));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty path opens no stream, so `bytes` is empty as well; both cases give the same failure
    // text.
    if (file.empty() || bytes.empty()) {
        reportFailure(printer, u"There is no document to print");
        return;
    }
    // The job is named after the file name alone, without its directory.
    const std::u16string document = toWide(std::filesystem::path(file).filename().string());
    setKeepLinks(printer, optionWanted(printer, u"OfficePrintLinks") ? 1 : 0);
    const bool printed = printDocument(printer.c_str(), document.c_str(), bytes.data(), bytes.size());
    // Removed whatever printDocument returned, so no later job of this printer sees it.
    setKeepLinks(printer, std::nullopt);
    if (!printed)
        reportFailure(printer, u"Could not print [" + document + u"] on [" + printer + u"]");
}

} // namespace

std::shared_ptr<CommandBars> makeAddinCommandBars(ActivePdf activePdf)
{
    auto menu = std::make_shared<ActionControl>(u"Ravenquill", msoControlPopup);
    for (const std::u16string& printer : productPrinters()) {
        // Each command captures its printer name by value, so it prints there after the list is
        // gone.
        auto popup = std::make_shared<ActionControl>(printer, msoControlPopup);
        popup->children().add(
            std::make_shared<ActionControl>(u"Print", 1, [activePdf, printer] { printActive(activePdf, printer); }));
        menu->children().add(popup);
    }
    auto bar = std::make_shared<ListBar>();
    bar->list().add(menu);
    // The empty name is resolved to the default printer when the command runs, not when the bar is
    // built.
    bar->list().add(std::make_shared<ActionControl>(u"Print to PDF", 1, [activePdf] { printActive(activePdf, {}); }));
    auto bars = std::make_shared<ListBars>();
    bars->add(u"Ravenquill", bar);
    return bars;
}
