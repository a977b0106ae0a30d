/*
 * Checks that commandLineToArgv splits Windows-style command lines as the table expects, that a
 * blank line yields only the running module's file name, and that the output of argvToCommandLine
 * splits back into the same vector. Each table row carries a name that is streamed into the
 * failure message, so a failing row can be identified.
 */
#include "platform/process/cmdline.h"
#include "platform/process/process.h"

#include "base/text.h"

#include <gtest/gtest.h>

namespace {

// One table row: a label for failure output, the UTF-16 input line and the argument vector it must
// split into.
struct SplitCase {
    const char* name;
    const char16_t* line;
    std::vector<std::u16string> args;
};

// A worked row: "odd backslashes escape the quote" feeds a, three backslashes, a quote and b. The
// first pair becomes one backslash and the odd one makes the quote literal, giving a\"b.
const SplitCase splitCases[] = {
    {"plain words", u"prog a b", {u"prog", u"a", u"b"}},
    {"blanks and tabs collapse, none trailing", u"prog   a\t b  ", {u"prog", u"a", u"b"}},
    {"quoted program with blanks", u"\"/opt/My App/run\" x", {u"/opt/My App/run", u"x"}},
    {"backslashes in the program are plain", u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
    {"program ends at its closing quote", u"\"prog\"x y", {u"prog", u"x", u"y"}},
    {"leading blank gives an empty program", u"  a", {u"", u"a"}},
    {"quoted argument", u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
    {"quotes inside a word", u"prog a\"b c\"d", {u"prog", u"ab cd"}},
    {"empty quoted argument", u"prog \"\" x", {u"prog", u"", u"x"}},
    {"backslashes not before a quote stay", u"prog a\\\\b\\", {u"prog", u"a\\\\b\\"}},
    {"odd backslashes escape the quote", u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},
    {"one backslash escapes the quote", u"prog \\\"a", {u"prog", u"\"a"}},
    {"even backslashes then a quote opens", u"prog a\\\\\\\\\"b c\"", {u"prog", u"a\\\\b c"}},
    {"trailing backslash before the closing quote", u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},
    {"doubled quote in a quoted run", u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
    {"doubled quote ends the quoted run", u"prog \"a\"\" b\"", {u"prog", u"a\"", u"b"}},
    {"unclosed quote runs to the end", u"prog \"a b", {u"prog", u"a b"}},
};

TEST(CommandLineToArgv, SplitsByTheWindowsRules)
{
    // EXPECT rather than ASSERT, so every failing row is reported in one run.
    for (const SplitCase& c : splitCases)
        EXPECT_EQ(commandLineToArgv(c.line), c.args) << c.name;
}

TEST(CommandLineToArgv, BlankLineGivesTheProgramItself)
{
    // An empty or all-blank line has no program token, so the result falls back to the running
    // module's file name.
    const std::vector<std::u16string> expected{moduleFileName()};
    EXPECT_EQ(commandLineToArgv(u""), expected);
    EXPECT_EQ(commandLineToArgv(u" \t"), expected);
}

TEST(CommandLineToArgv, ArgvToCommandLineRoundTrips)
{
    const std::vector<std::u16string> argv{
        u"/opt/My App/run", u"plain", u"", u"a b", u"say \"hi\"", u"C:\\dir\\", u"a\\\\\"b", u"tab\there", u"\\\\"};
    const std::u16string line = argvToCommandLine(argv);
    // The line is narrowed only for the failure message, so a mismatch shows the joined text that
    // was produced.
    EXPECT_EQ(commandLineToArgv(line), argv) << toNarrow(line);
}

} // namespace
