// rqvanestub: stands in for the printing tool that the converter starts, so the converter's side of
// the hand-shake can be tried against every way the tool can end.
//
//   rqvanestub INPUT OUTPUT PRINTER /PostProcessing N
//
// It appends what it was given to the file named by RQ_VANESTUB_LOG ("pid=N", one "argv[i]=..." line per
// argument, then each "pageSetup_*" value of the user's "Software\Ravenquill" key as "name=value",
// or "name absent", then "--"), and then does what RQ_VANESTUB_ACT says:
//   copy (default)     copies INPUT to OUTPUT
//   nofile             writes nothing and ends with 0
//   sleep:MS           sleeps, then copies
//   family:MS          starts a grandchild in the same process group that sleeps as long, then sleeps itself
//   crash              ends by a signal (SIGKILL: no sanitizer or handler can turn it into an exit)
//   exit:N             ends with code N, writing nothing
//   error:TEXT         writes TEXT into "ToPdfError" (and "PagereelErr") and ends with 0
//   print              prints INPUT on PRINTER through the product printer's job hand-shake and moves
//                      the driver's file to OUTPUT (or hands it to the viewer with /PostProcessing 1);
//                      a failure's text goes into "ToPdfError"
#include "base/text.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "printjob/printdoc.h"
#include "printjob/utilities.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char16_t* kKey = u"Software\\Ravenquill\\";

const char16_t* const kStringValues[] = {u"pageSetup_orientation", u"pageSetup_header", u"pageSetup_footer"};
const char16_t* const kNumberValues[] = {u"pageSetup_marginLeft", u"pageSetup_marginRight", u"pageSetup_marginTop",
                                         u"pageSetup_marginBottom", u"pageSetup_pageWidth", u"pageSetup_pageHeight"};

std::string valueLine(HKEY key, const char16_t* name)
{
    const std::string narrowName = toNarrow(name);
    DWORD type = 0;
    DWORD size = 0;
    if (!key || RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return narrowName + " absent";
    std::string data(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return narrowName + " absent";
    if (type == REG_DWORD && size == 4) {
        int32_t number = 0;
        std::memcpy(&number, data.data(), 4);
        return narrowName + "=" + std::to_string(number);
    }
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return narrowName + "=" + toNarrow(text);
}

void writeLog(int argc, char** argv)
{
    const char* path = std::getenv("RQ_VANESTUB_LOG");
    if (!path || !*path)
        return;
    std::ofstream log(path, std::ios::app | std::ios::binary);
    log << "pid=" << getpid() << "\n";
    for (int i = 0; i < argc; ++i)
        log << "argv[" << i << "]=" << argv[i] << "\n";
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key);
    for (const char16_t* name : kStringValues)
        log << valueLine(key, name) << "\n";
    for (const char16_t* name : kNumberValues)
        log << valueLine(key, name) << "\n";
    if (key)
        RegCloseKey(key);
    log << "--\n";
}

void writeError(std::string_view text)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    const std::u16string wide = toWide(text);
    const auto* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
    const auto size = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
    RegSetValueExW(key, u"ToPdfError", 0, REG_SZ, bytes, size);
    RegSetValueExW(key, u"PagereelErr", 0, REG_SZ, bytes, size);
    RegCloseKey(key);
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
}

bool copyInput(const char* input, const char* output)
{
    std::error_code error;
    std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        writeError(std::string("cannot copy the input: ") + error.message());
    return !error;
}

int postProcessingFlag(int argc, char** argv)
{
    for (int i = 4; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "/PostProcessing")
            return std::atoi(argv[i + 1]);
    return 1;
}

// The printing tool's own sequence: the printer made default, the job armed, the document spooled,
// the driver's signal awaited, the file post-processed, then the job disarmed and the printer put back.
void printInput(const char* input, const char* output, const char* printer, bool postProcess)
{
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        writeError(std::string("cannot read ") + input);
        return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PrintDoc job;
    job.setPrinterName(toWide(printer));
    job.setInputPath(toWide(input));
    job.setOutputPath(toWide(output));
    bool ok = job.makePrinterDefault(job.printerName());
    if (ok) {
        job.armJob();
        ok = job.createFinishPrintEvent();
        const std::u16string document = toWide(std::filesystem::path(input).filename().string());
        if (ok && !printDocument(job.printerName().c_str(), document.c_str(), bytes.data(), bytes.size()))
            ok = false;
        ok = ok && job.waitForPrintingToComplete() && job.postProcess(postProcess, job.outputPath());
        job.disarmJob();
        job.restoreDefaultPrinter();
    }
    if (!ok) {
        const std::string text = lastErrorTextCopy();
        writeError(text.empty() ? "the print job failed" : text);
    }
}

} // namespace

int main(int argc, char** argv)
{
    writeLog(argc, argv);
    if (argc < 4) {
        writeError("rqvanestub: INPUT OUTPUT PRINTER expected");
        return 0;
    }
    const char* act = std::getenv("RQ_VANESTUB_ACT");
    const std::string_view what = act ? act : "copy";
    const auto number = [&](std::string_view prefix) { return std::atoi(std::string(what.substr(prefix.size())).c_str()); };
    if (what == "copy") {
        copyInput(argv[1], argv[2]);
    } else if (what == "nofile") {
    } else if (what.starts_with("sleep:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(number("sleep:")));
        copyInput(argv[1], argv[2]);
    } else if (what.starts_with("family:")) {
        const int ms = number("family:");
        if (fork() == 0) { // stays in our process group
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (what == "crash") {
        std::raise(SIGKILL);
    } else if (what.starts_with("exit:")) {
        return number("exit:");
    } else if (what.starts_with("error:")) {
        writeError(what.substr(6));
    } else if (what == "print") {
        printInput(argv[1], argv[2], argv[3], postProcessingFlag(argc, argv) != 0);
    } else {
        writeError("rqvanestub: unknown RQ_VANESTUB_ACT " + std::string(what));
    }
    return 0;
}
