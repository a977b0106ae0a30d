// rqviewer: the product's viewer, installed as "hlwview.exe" in the printer-driver folder. With
// "-useRegistryParams" it takes the file that the driver recorded in "lastfile" of the printer last
// used and moves it to the job's "SaveFileOneShot", then ends. Exit code 0 when the file was moved.
//
// Knob for tests: RQ_VIEWER_DELAY_MS, wait this long before moving the file.
#include "printerkey.h"

#include "base/text.h"
#include "platform/process/fileops.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

int main(int argc, char** argv)
{
    bool useRegistry = false;
    for (int i = 1; i < argc; ++i)
        if (strcasecmp(argv[i], "-useRegistryParams") == 0)
            useRegistry = true;
    if (!useRegistry) {
        std::fprintf(stderr, "usage: hlwview.exe -useRegistryParams\n");
        return 2;
    }
    if (const long delay = environmentNumber("RQ_VIEWER_DELAY_MS", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    PrinterKey key(printerKeyName(lastUsedPrinter(), u""));
    const std::u16string from = key.string(u"lastfile");
    const std::u16string to = key.string(u"SaveFileOneShot");
    if (from.empty() || to.empty()) {
        std::fprintf(stderr, "hlwview: nothing to save\n");
        return 1;
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        std::fprintf(stderr, "hlwview: cannot move %s to %s\n", toNarrow(from).c_str(), toNarrow(to).c_str());
        return 1;
    }
    return 0;
}
