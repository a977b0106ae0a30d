// The program entry: clear the previous outcome, run the one job, report its outcome.
#include "base/ex.h"
#include "base/text.h"
#include "pagereel/links/ieprint.h"
#include "pagereel/printtemplate.h"
#include "pagereel/vanecaster.h"
#include "platform/process/cmdline.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "printjob/utilities.h"

#include <cstdio>
#include <new>

namespace {

// The same key the print template reads its page setup from; the outcome values are written here
// too.
constexpr const char16_t* kProductKey = u"Software\\Ravenquill\\";

// Creates the key if it does not exist, with write access only; any failure returns nullptr, and
// callers then skip the registry silently.
HKEY openResultKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void clearOutcome()
{
    // Removing both values before the job starts means any text found afterwards comes from this
    // run.
    if (HKEY key = openResultKey()) {
        RegDeleteValueW(key, u"ToPdfError");
        RegDeleteValueW(key, u"PagereelErr");
        RegCloseKey(key);
    }
}

void reportOutcome(const std::string& text)
{
    HKEY key = openResultKey();
    if (!key)
        return;
    const std::u16string wide = toWide(text);
    const auto* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
    // The byte count includes the terminating null: "Fail" is (4 + 1) * 2 = 10 bytes.
    const DWORD size = DWORD((wide.size() + 1) * sizeof(char16_t));
    RegSetValueExW(key, u"ToPdfError", 0, REG_SZ, bytes, size);
    RegSetValueExW(key, u"PagereelErr", 0, REG_SZ, bytes, size);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    RegCloseKey(key);
}

} // namespace

void printUsage()
{
    const std::u16string path = moduleFileName();
    const size_t separator = path.find_last_of(u"/\\");
    // Only the file name is kept: "C:\tools\pr.exe" gives "pr.exe".
    const std::string usage = usageText(separator == std::u16string::npos ? path : path.substr(separator + 1));
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
}

int vanecasterMain(int argc, char** argv)
{
    if (argc < 2) {
        printUsage();
        return 0;
    }
    // The template is made before anything else; a failure to write it shows only when the HTML
    // route then fails for want of it.
    printTemplate();
    applyRegistryValueLimitSetting();
    debugLog("%s", "");
    clearOutcome();

    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(toWide(argv[i]));
    try {
        Vanecaster job(argvToCommandLine(args), args);
        // The constructor logs errors (no input, unknown printer) instead of throwing; convert
        // runs only when it logged none.
        if (lastErrorTextCopy().empty())
            job.convert();
    } catch (const Ex& e) {
        // An exception becomes last-error text, so the report below still sees it.
        logError(__FILE__, __LINE__, toWide(e.message()));
    } catch (...) {
        logError(__FILE__, __LINE__, u"Unhandled exception");
    }

    const std::string text = lastErrorTextCopy();
    if (!text.empty())
        reportOutcome(text);
    return 0;
}
