// rqprint: printing from the command line.
//   rqprint PRINTER FILE    prints FILE on PRINTER through the spooler; returns when the printer's
//                           driver has finished with it
//   rqprint FILE            prints FILE on the user's default printer, as the shell's "print" verb
//                           does (an association's print command can be `rqprint "%1"`)
//   rqprint --install [NAME [PORT]]
//                           installs a product PDF printer (driver "Hollowel Ravenquill", default
//                           name "Hollowel Ravenquill", port "RQPDF:") whose driver program is the
//                           rqpdfdriver beside this program, and puts the rqviewer beside it into the
//                           driver folder as "hlwview.exe"
//   rqprint --list          lists the printers: name, driver, port, paper size, "*" for the default
#include "base/text.h"
#include "platform/process/process.h"
#include "platform/spooler/spooler.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

namespace {

std::filesystem::path besideMe(const char* program)
{
    return std::filesystem::path(toNarrow(moduleFileName())).parent_path() / program;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: rqprint [PRINTER] FILE | rqprint --install [NAME [PORT]] | rqprint --list\n");
    return 2;
}

// The system's text of a code with the code itself, as the failures below report it.
std::string errorText(uint32_t code)
{
    return toNarrow(systemErrorText(code)) + " (" + std::to_string(code) + ")";
}

int install(int argc, char** argv)
{
    PrinterDefinition printer;
    printer.name = argc > 2 ? toWide(argv[2]) : u"Hollowel Ravenquill";
    printer.driverName = u"Hollowel Ravenquill";
    printer.port = argc > 3 ? toWide(argv[3]) : u"RQPDF:";
    printer.driverProgram = besideMe("rqpdfdriver").string();
    const std::u16string folder = printerDriverVersionFolder(u"3");
    if (folder.empty()) {
        std::fprintf(stderr, "rqprint: cannot make the driver folder\n");
        return 1;
    }
    const std::filesystem::path viewer = std::filesystem::path(toNarrow(folder)) / "hlwview.exe";
    std::error_code error;
    std::filesystem::remove(viewer, error);
    std::filesystem::create_symlink(besideMe("rqviewer"), viewer, error);
    if (error) {
        std::fprintf(stderr, "rqprint: cannot install the viewer: %s\n", error.message().c_str());
        return 1;
    }
    if (!addPrinter(printer) && getLastError() != uint32_t(ERROR_PRINTER_ALREADY_EXISTS)) {
        std::fprintf(stderr, "rqprint: cannot add the printer: %s\n", errorText(getLastError()).c_str());
        return 1;
    }
    return 0;
}

int list()
{
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, buffer.data(), needed, &needed,
                       &count))
        return needed == 0 ? 0 : 1;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        int width = -1;
        int height = -1;
        if (HDC dc = CreateDCW(nullptr, info[i].pPrinterName, nullptr, nullptr)) {
            width = GetDeviceCaps(dc, HORZSIZE);
            height = GetDeviceCaps(dc, VERTSIZE);
            DeleteDC(dc);
        }
        std::printf("%s%s\t%s\t%s\t%dx%d mm\n", (info[i].Attributes & PRINTER_ATTRIBUTE_DEFAULT) ? "*" : "",
                    toNarrow(info[i].pPrinterName).c_str(), toNarrow(info[i].pDriverName).c_str(),
                    toNarrow(info[i].pPortName).c_str(), width, height);
    }
    return 0;
}

int print(const char* printer, const char* file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rqprint: cannot read %s\n", file);
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::u16string document = toWide(std::filesystem::path(file).filename().string());
    DWORD code = 0;
    if (!printDocument(toWide(printer).c_str(), document.c_str(), bytes.data(), bytes.size(), &code)) {
        const uint32_t error = getLastError();
        if (error == uint32_t(ERROR_PRINT_CANCELLED))
            std::fprintf(stderr, "rqprint: the driver of %s ended with %u\n", printer, unsigned(code));
        else
            std::fprintf(stderr, "rqprint: cannot print on %s: %s\n", printer, errorText(error).c_str());
        return 1;
    }
    return 0;
}

int printOnDefault(const char* file)
{
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size); // the size, when there is a default
    std::u16string printer(size, u'\0');
    if (size == 0 || !GetDefaultPrinterW(printer.data(), &size)) {
        const uint32_t error = getLastError();
        if (error == uint32_t(ERROR_FILE_NOT_FOUND))
            std::fprintf(stderr, "rqprint: there is no default printer\n");
        else
            std::fprintf(stderr, "rqprint: cannot read the default printer: %s\n", errorText(error).c_str());
        return 1;
    }
    printer.resize(size - 1);
    return print(toNarrow(printer).c_str(), file);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string_view(argv[1]) == "--install" && argc <= 4)
        return install(argc, argv);
    if (argc == 2 && std::string_view(argv[1]) == "--list")
        return list();
    if (argc == 3 && argv[1][0] != '-')
        return print(argv[1], argv[2]);
    if (argc == 2 && argv[1][0] != '-')
        return printOnDefault(argv[1]);
    return usage();
}
