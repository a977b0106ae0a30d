// Windows command lines: splitting one into arguments as CommandLineToArgvW does, and the reverse.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line by the CommandLineToArgvW rules:
// - The first argument (the program) ends at the first space or tab; when it starts with a quote it
//   runs to the next quote instead, and backslashes in it are plain characters.
// - Every later argument is separated by spaces and tabs outside quotes. 2n backslashes before a
//   quote give n backslashes and the quote opens or closes a quoted run; 2n+1 backslashes before a
//   quote give n backslashes and a literal quote; backslashes before anything else stay as they are.
// - Inside a quoted run, two quotes in a row give one literal quote and end the run.
// An empty (or blank) line gives the path of this program as its only argument.
std::vector<std::u16string> commandLineToArgv(std::u16string_view commandLine);

// The inverse: quotes each argument so that commandLineToArgv gives the same vector back (for
// arguments after the first; a program path with a quote in it cannot be written).
std::u16string argvToCommandLine(const std::vector<std::u16string>& argv);
