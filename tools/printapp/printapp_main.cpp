// rqprintapp: the application the shell's "print" verb runs for PDF and plain-text files.
//   rqprintapp FILE         prints FILE on the user's default printer: a PDF file as it is, any other
//                           file as a PDF of its text lines (so the printer gets the text itself, not
//                           a page that only names the document)
//   rqprintapp --install    registers itself for ".pdf" and ".txt":
//                           HKCR\.pdf = Ravenquill.PrintApp.Pdf, HKCR\.txt = Ravenquill.PrintApp.Text,
//                           HKCR\<ProgID>\shell\print\command = "<this program>" "%1"
// Exit status 0 when the job was printed, 1 otherwise (the reason on standard error).
#include "textpdf.h"

#include "base/text.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "printjob/utilities.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Association {
    const char16_t* extension;
    const char16_t* progId;
};
constexpr Association kAssociations[] = {
    {u".pdf", u"Ravenquill.PrintApp.Pdf"},
    {u".txt", u"Ravenquill.PrintApp.Text"},
};

bool setClassesDefault(const std::u16string& keyPath, const std::u16string& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    const LONG result = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       DWORD((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

int install()
{
    std::u16string command(u"\"");
    command += moduleFileName();
    command += u"\" \"%1\"";
    for (const Association& association : kAssociations) {
        const std::u16string progId(association.progId);
        if (!setClassesDefault(association.extension, progId)
            || !setClassesDefault(progId + u"\\shell\\print\\command", command)) {
            std::fprintf(stderr, "rqprintapp: cannot register %s\n", toNarrow(association.extension).c_str());
            return 1;
        }
    }
    return 0;
}

int print(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rqprintapp: cannot read %s\n", file);
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!endsWithNoCase(std::string_view(file), ".pdf")) {
        bytes = textToPdf(bytes);
        if (bytes.empty()) {
            std::fprintf(stderr, "rqprintapp: cannot make a PDF of %s\n", file);
            return 1;
        }
    }
    WCHAR printer[260];
    DWORD size = 260;
    if (!GetDefaultPrinterW(printer, &size)) {
        std::fprintf(stderr, "rqprintapp: there is no default printer\n");
        return 1;
    }
    const std::u16string document = toWide(std::filesystem::path(file).filename().string());
    if (!printDocument(printer, document.c_str(), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "rqprintapp: cannot print %s on %s\n", file, toNarrow(printer).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--install")
        return install();
    if (argc == 2)
        return print(argv[1]);
    std::fprintf(stderr, "usage: rqprintapp FILE | rqprintapp --install\n");
    return 2;
}
