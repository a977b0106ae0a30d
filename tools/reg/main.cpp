// rqreg: reads and edits the registry under RAVENQUILL_ROOT, in the manner of reg.exe.
//
//   rqreg query  KEY [/v NAME | /ve] [/s]
//   rqreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   rqreg delete KEY [/v NAME | /ve | /va] [/f]
//   rqreg export KEY FILE [/y]
//
// KEY starts with HKLM, HKCU, HKCR or HKU (or their long names). Exit status 0 on success, 1 on
// failure. Without /f (or /y) a change that overwrites or deletes asks on standard input first.
#include "regtool.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

void usage()
{
    std::fputs("usage: rqreg query  KEY [/v NAME | /ve] [/s]\n"
               "       rqreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
               "       rqreg delete KEY [/v NAME | /ve | /va] [/f]\n"
               "       rqreg export KEY FILE [/y]\n",
               stderr);
}

bool isSwitch(const std::string& arg, const char* name)
{
    return strcasecmp(arg.c_str(), name) == 0 || (arg.size() > 1 && arg[0] == '-' && strcasecmp(arg.c_str() + 1, name + 1) == 0);
}

// Reads the switches after KEY; false on an unknown or incomplete one.
bool parseSwitches(const std::vector<std::string>& args, size_t from, RegCommand& cmd)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto operand = [&](std::optional<std::string>& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::optional<std::string> text;
        if (isSwitch(a, "/v")) {
            if (!operand(cmd.valueName))
                return false;
        } else if (isSwitch(a, "/ve")) {
            cmd.valueName = "";
        } else if (isSwitch(a, "/va")) {
            cmd.allValues = true;
        } else if (isSwitch(a, "/t")) {
            if (!operand(cmd.type))
                return false;
        } else if (isSwitch(a, "/d")) {
            if (!operand(cmd.data))
                return false;
        } else if (isSwitch(a, "/s")) {
            // /s is the separator of add and the recursion of query.
            if (cmd.verb == "add") {
                if (!operand(text))
                    return false;
                cmd.separator = *text;
            } else {
                cmd.recursive = true;
            }
        } else if (isSwitch(a, "/f") || isSwitch(a, "/y")) {
            cmd.force = true;
        } else if (cmd.verb == "export" && cmd.file.empty()) {
            cmd.file = a;
        } else {
            std::fprintf(stderr, "ERROR: Invalid syntax: %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        usage();
        return 1;
    }
    RegCommand cmd;
    for (char c : args[0])
        cmd.verb += char(std::tolower(static_cast<unsigned char>(c)));
    cmd.key = args[1];
    if (!parseSwitches(args, 2, cmd) || (cmd.verb == "export" && cmd.file.empty())) {
        usage();
        return 1;
    }
    return runRegCommand(cmd);
}
