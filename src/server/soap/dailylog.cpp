// The web service's daily log: one file a day, named by the configured path and prefix plus the date.
#include "server/soap/soapthread.h"

#include "base/files.h"
#include "base/seams.h"
#include "base/text.h"
#include "server/limits.h"

#include <ctime>
#include <string>

namespace {

std::string localTime(std::time_t now, const char* format)
{
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

// Caller text on one line: a line break or other control character a caller sent would otherwise
// start a line of its own making, so each is written as an escape. Line ends that close the text
// (several of the service's own messages end with one) are dropped: the line gets its own.
std::string oneLogLine(std::u16string_view text)
{
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    size_t plain = 0;
    const auto flush = [&](size_t end) {
        line += toNarrow(text.substr(plain, end - plain));
        plain = end + 1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (!control)
            continue;
        flush(i);
        switch (c) {
        case u'\n': line += "\\n"; break;
        case u'\r': line += "\\r"; break;
        case u'\t': line += "\\t"; break;
        default:
            line += c < 0x100 ? formatString("\\x%02X", unsigned(c)) : formatString("\\u%04X", unsigned(c));
        }
    }
    flush(text.size());
    return line;
}

} // namespace

void writeDailyLog(const std::u16string& logPath, const char16_t* tag, const char16_t* text)
{
    if (logPath.empty())
        return;
    const std::time_t now = currentTime();
    const std::u16string name = logPath + toWide(localTime(now, "%Y%m%d.log"));
    if (name.size() > kMaxLogPathLength)
        return;
    std::string line = localTime(now, "%Y-%m-%d %H:%M:%S ");
    if (tag)
        line += oneLogLine(tag) + " ";
    if (text)
        line += oneLogLine(text);
    line += '\n';
    // Appending in one write keeps lines whole when another process writes the same file. The log
    // folder may be shared: a link planted there is not written through.
    appendToFile(toNarrow(name), line);
}
