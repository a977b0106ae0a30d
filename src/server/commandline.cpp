/*
 * Parses Ravenhost's arguments in two ways: parseStartupOptions fills StartupOptions for the
 * program, and parseModuleCommand picks the module's action. Both stop treating arguments as
 * options at the point optionCount finds after "/logpath". readInteger reads the port value
 * without overflow.
 */
#include "server/commandline.h"

#include "base/text.h"

#include <algorithm>

namespace ravenhost {
namespace {

bool isOption(std::u16string_view argument, std::u16string_view option)
{
    return equalsNoCase(argument, option);
}

// The arguments that are options: those before the rest of the line that "/logpath" takes.
size_t optionCount(const std::vector<std::u16string>& arguments)
{
    // Example: ["/port","80","/logpath","C:/a","b"] gives 3, so "C:/a" and "b" are never read as
    // options.
    for (size_t i = 0; i < arguments.size(); ++i)
        if (isOption(arguments[i], u"/logpath"))
            return i + 1;
    return arguments.size();
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

// wtoi without its overflow: the value saturates far above any port.
long long readInteger(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min(value * 10 + (text[i] - u'0'), 1LL << 40);
    return negative ? -value : value;
}

} // namespace

StartupOptions parseStartupOptions(const std::vector<std::u16string>& arguments)
{
    StartupOptions options;
    const size_t optionsEnd = optionCount(arguments);
    bool known = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& argument = arguments[i];
        // Any slash counts, including one in the log path's arguments; such a line is still
        // accepted, since /logpath itself is a known option.
        if (argument.find(u'/') != std::u16string::npos)
            options.hasSlash = true;
        if (isOption(argument, u"/webservice")) {
            // Counts also inside the log path's arguments.
            options.webService = known = true;
            continue;
        }
        if (i >= optionsEnd)
            continue;
        if (isOption(argument, u"/service"))
            options.service = known = true;
        else if (isOption(argument, u"/regserver"))
            options.regServer = known = true;
        else if (isOption(argument, u"/unregserver"))
            options.unregServer = known = true;
        else if (isOption(argument, u"/logpath"))
            options.logPathGiven = known = true;
        else if (isOption(argument, u"/port") && !options.portGiven) {
            // Only the first /port counts; a later one matches no branch and is ignored.
            options.portGiven = true;
            // The value is the next argument unless that is another option.
            const bool hasValue = i + 1 < optionsEnd && !arguments[i + 1].starts_with(u'/');
            // A following option is not consumed: in "/port /service" the port fails and /service
            // is still read on the next pass. A value argument such as "8080" is also revisited,
            // but it matches nothing.
            const long long value = hasValue ? readInteger(arguments[i + 1]) : 0;
            if (value > 0 && value <= 65535)
                options.port = int(value);
            else
                options.portError = true;
        }
    }
    // A line without any slash is accepted as is; one with a slash needs at least one known
    // option.
    options.accepted = !options.hasSlash || known;
    if (options.logPathGiven) {
        std::u16string path;
        for (size_t i = optionsEnd; i < arguments.size(); ++i)
            path += (i == optionsEnd ? u"" : u" ") + arguments[i];
        if (path.size() > kMaxLogPathLength)
            options.logPathTooLong = true;
        else
            options.logPath = std::move(path);
    }
    return options;
}

ModuleCommand parseModuleCommand(const std::vector<std::u16string>& arguments)
{
    const size_t end = optionCount(arguments);
    bool service = false;
    for (size_t i = 0; i < end; ++i) {
        const std::u16string& argument = arguments[i];
        // Either "/" or "-" introduces a keyword here, unlike parseStartupOptions, which takes
        // only "/".
        if (argument.empty() || (argument[0] != u'/' && argument[0] != u'-'))
            continue;
        const std::u16string_view word = std::u16string_view(argument).substr(1);
        // A registration keyword returns at once, while service is only remembered, so a later
        // RegServer still wins.
        if (equalsNoCase(word, u"regserver"))
            return ModuleCommand::RegServer;
        if (equalsNoCase(word, u"unregserver"))
            return ModuleCommand::UnregServer;
        if (equalsNoCase(word, u"service"))
            service = true;
    }
    return service ? ModuleCommand::Service : ModuleCommand::Run;
}

std::u16string usageText()
{
    return u"Ravenhost [options]\r\n\r\n"
           u"/RegServer   - Register as out of process COM server.\r\n"
           u"/UnRegServer - unregister out of process COM server.\r\n"
           u"/Service     - Install as service.\r\n"
           u"/WebService  - Runs with web service thread.\r\n"
           u"/Port        - Sets web service port number.  Defaults to 3981.\r\n"
           u"/logPath     - Sets the path and prefix for the log file.  If not set or invalid then no log file is "
           u"created.\r\n";
}

} // namespace ravenhost
