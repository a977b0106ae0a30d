// regbench: listing a large registry key, the way rqreg and the print-job code walk keys (by index,
// 0, 1, 2, ... until ERROR_NO_MORE_ITEMS).
//   regbench [COUNT]   one key of COUNT values and one of COUNT subkeys (4000 by default) in a fresh
//                      machine under a temporary RAVENQUILL_ROOT, then times:
//                        values   RegEnumValueW over every value, twice per index (size, then data)
//                        export   rqreg export of the key of values to a file
//                        subkeys  RegEnumKeyExW over every subkey
// Prints one line per scenario with its time in milliseconds; the temporary root is removed.
#include "platform/registry/registry.h"
#include "regtool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

double millisecondsOf(const std::function<size_t()>& run, size_t& items)
{
    const auto start = std::chrono::steady_clock::now();
    items = run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

size_t listValues(HKEY key)
{
    std::vector<BYTE> data(4096);
    char16_t name[REG_MAX_VALUE_NAME + 1];
    size_t count = 0;
    for (DWORD i = 0;; ++i) {
        DWORD cch = REG_MAX_VALUE_NAME + 1;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return count;
        cch = REG_MAX_VALUE_NAME + 1;
        size = DWORD(data.size());
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            return count;
        ++count;
    }
}

size_t listSubkeys(HKEY key)
{
    char16_t name[REG_MAX_KEY_NAME + 1];
    size_t count = 0;
    for (DWORD i = 0;; ++i) {
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return count;
        ++count;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: regbench [COUNT]\n");
        return 2;
    }
    std::string root = (std::filesystem::temp_directory_path() / "regbench.XXXXXX").string();
    if (!mkdtemp(root.data())) {
        std::perror("regbench: mkdtemp");
        return 1;
    }
    setenv("RAVENQUILL_ROOT", root.c_str(), 1);
    int status = 0;
    auto report = [&](const char* scenario, size_t items, double ms) {
        std::printf("%-8s %6zu items  %9.1f ms\n", scenario, items, ms);
        if (items != size_t(count))
            status = 1;
    };
    {
        HKEY values = nullptr;
        HKEY keys = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Bench\\Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &values, nullptr) != ERROR_SUCCESS
            || RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Bench\\Keys", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &keys, nullptr) != ERROR_SUCCESS) {
            std::fprintf(stderr, "regbench: cannot create the keys\n");
            std::filesystem::remove_all(root);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const std::string digits = std::to_string(i);
            const std::u16string name = u"value" + std::u16string(digits.begin(), digits.end());
            const DWORD data = DWORD(i);
            RegSetValueExW(values, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
            HKEY sub = nullptr;
            if (RegCreateKeyExW(keys, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr) == ERROR_SUCCESS)
                RegCloseKey(sub);
        }

        size_t items = 0;
        double ms = millisecondsOf([&] { return listValues(values); }, items);
        report("values", items, ms);

        // rqreg's own report line goes to standard output before the figure.
        RegCommand exportCommand;
        exportCommand.verb = "export";
        exportCommand.key = "HKLM\\Software\\Bench\\Values";
        exportCommand.file = root + "/export.reg";
        exportCommand.force = true;
        ms = millisecondsOf([&] { return size_t(runRegCommand(exportCommand) == 0 ? count : 0); }, items);
        report("export", items, ms);

        ms = millisecondsOf([&] { return listSubkeys(keys); }, items);
        report("subkeys", items, ms);
        RegCloseKey(keys);
        RegCloseKey(values);
    }
    std::filesystem::remove_all(root);
    return status;
}
