/*
 * Splits a Windows-style command line into arguments and joins arguments back into one.
 * takeProgram reads the program name with no escapes, and then the main loop reads each later
 * argument. That loop tracks whether it is inside a quoted run and counts each run of backslashes,
 * deciding what they give only once it sees the character that follows. argvToCommandLine writes
 * exactly the quoting that this loop undoes.
 */
#include "platform/process/cmdline.h"

#include "platform/process/process.h"

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program name: no escapes, a leading quote runs to the next quote.
size_t takeProgram(std::u16string_view line, std::u16string& out)
{
    size_t i = 0;
    if (!line.empty() && line[0] == u'"') {
        const size_t close = line.find(u'"', 1);
        const size_t end = close == std::u16string_view::npos ? line.size() : close;
        out.assign(line.substr(1, end - 1));
        // The program ends at its closing quote; what follows starts the next argument.
        return close == std::u16string_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !isBlank(line[i]))
        out.push_back(line[i++]);
    return i;
}

} // namespace

std::vector<std::u16string> commandLineToArgv(std::u16string_view line)
{
    std::vector<std::u16string> args;
    size_t first = 0;
    while (first < line.size() && isBlank(line[first]))
        ++first;
    if (first == line.size()) {
        args.push_back(moduleFileName());
        return args;
    }

    std::u16string current;
    size_t i = 0;
    // When the line starts with blanks, the program argument is left empty and parsing starts at
    // index 0, where the loop below skips those blanks.
    if (first == 0)
        i = takeProgram(line, current);
    args.push_back(std::move(current));

    for (;;) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            break;
        current.clear();
        bool quoted = false;
        while (i < line.size() && (quoted || !isBlank(line[i]))) {
            const char16_t c = line[i];
            if (c == u'\\') {
                size_t count = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                // Example: three backslashes and a quote give one backslash and a literal quote.
                // Two backslashes give one backslash, and the quote is left for the next pass,
                // where it toggles the quoted run.
                if (i < line.size() && line[i] == u'"') {
                    current.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        current.push_back(u'"');
                        ++i;
                    }
                } else {
                    current.append(count, u'\\');
                }
            } else if (c == u'"') {
                ++i;
                // Inside a run, two quotes in a row give one literal quote and close the run.
                if (quoted && i < line.size() && line[i] == u'"') {
                    current.push_back(u'"');
                    ++i;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
            } else {
                current.push_back(c);
                ++i;
            }
        }
        args.push_back(std::move(current));
    }
    return args;
}

std::u16string argvToCommandLine(const std::vector<std::u16string>& argv)
{
    std::u16string line;
    for (size_t n = 0; n < argv.size(); ++n) {
        const std::u16string& arg = argv[n];
        if (n > 0)
            line.push_back(u' ');
        if (n == 0) {
            // The program is always quoted and copied as it is, because takeProgram reads it
            // without escapes.
            line += u'"' + arg + u'"';
            continue;
        }
        // An empty argument is quoted too, so it comes back as "" instead of vanishing between
        // separators.
        if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) {
            line += arg;
            continue;
        }
        line.push_back(u'"');
        size_t backslashes = 0;
        for (char16_t c : arg) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count only before a quote: double them there, and escape the quote.
            line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, u'\\');
        line.push_back(u'"');
    }
    return line;
}
