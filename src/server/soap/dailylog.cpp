// The web service's daily log: one file a day, named by the configured path and prefix plus the date.
#include "server/soap/soapthread.h"

#include "base/files.h"
#include "base/seams.h"
#include "base/text.h"

#include <ctime>
#include <string>

namespace {

// Windows' MAX_PATH less the terminating NUL.
constexpr size_t kMaxLogPath = 259;

std::string localTime(std::time_t now, const char* format)
{
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

} // namespace

void writeDailyLog(const std::u16string& logPath, const char16_t* tag, const char16_t* text)
{
    if (logPath.empty())
        return;
    const std::time_t now = currentTime();
    const std::u16string name = logPath + toWide(localTime(now, "%Y%m%d.log"));
    if (name.size() > kMaxLogPath)
        return;
    std::string line = localTime(now, "%Y-%m-%d %H:%M:%S ");
    if (tag)
        line += toNarrow(tag) + " ";
    if (text)
        line += toNarrow(text);
    line += '\n';
    // Appending in one write keeps lines whole when another process writes the same file. The log
    // folder may be shared: a link planted there is not written through.
    appendToFile(toNarrow(name), line);
}
