// Ravenhost's command line. Options are whole arguments compared without regard to case: a value
// such as a log path that holds "/service" never turns an option on.
#pragma once

#include "server/limits.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ravenhost {

constexpr int kDefaultPort = 3981;

struct StartupOptions {
    // False when the line holds a "/" but none of the known options: the usage is shown instead.
    bool accepted = true;
    // Some argument holds a "/": the result is then reported in a box.
    bool hasSlash = false;
    bool service = false;    // "/service"
    bool webService = false; // "/webservice"
    bool regServer = false;  // "/regserver"
    bool unregServer = false;
    // "/port": the next argument, read like wtoi (leading blanks, a sign, digits up to the first
    // other character). A value outside 1..65535 (or none) sets portError and keeps the default.
    bool portGiven = false;
    bool portError = false;
    int port = kDefaultPort;
    // "/logpath": every argument after it, joined by single blanks, letter case kept. A path longer
    // than kMaxLogPathLength is not cut (a log in the wrong place is worse than none): it sets
    // logPathTooLong and the path stays empty. A "/webservice" among those arguments still turns the
    // web service on (and stays part of the path).
    bool logPathGiven = false;
    bool logPathTooLong = false;
    std::u16string logPath;
};

// `arguments` are those after the program's own path.
StartupOptions parseStartupOptions(const std::vector<std::u16string>& arguments);

// What the module does with the line: the registration keywords "RegServer", "UnregServer" and
// "Service", each after "/" or "-", compared without regard to case. Registration wins over the
// service: the first "RegServer" or "UnregServer" counts, then any "Service". The arguments a
// "/logpath" takes are a path, never a keyword.
enum class ModuleCommand { Run, RegServer, UnregServer, Service };
ModuleCommand parseModuleCommand(const std::vector<std::u16string>& arguments);

// The usage text, one line after another, each ending in "\r\n".
std::u16string usageText();

} // namespace ravenhost
