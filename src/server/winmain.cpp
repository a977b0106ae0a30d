/*
 * Takes the program from its argument list to its result. It logs the command line, shows usage
 * for rejected options, clears what a killed server left, and sets the port and log-path machine
 * values. It may start the web-service thread, runs the module, and stores the port after a
 * service registration. A failure is reported on the diagnostics channel, and also in a box and on
 * the console when a slash option was given.
 */
#include "server/winmain.h"

#include "base/diag.h"
#include "base/text.h"
#include "platform/browser/browser.h"
#include "platform/com/hresult.h"
#include "platform/office/office.h"
#include "platform/process/cmdline.h"
#include "platform/process/console.h"
#include "printjob/printdoc.h"
#include "server/commandline.h"
#include "server/machinekey.h"
#include "server/module.h"
#include "server/webservicethread.h"

namespace ravenhost {
namespace {

constexpr UINT MB_ICONINFORMATION = 0x40;

// What a console parent sees; the line break the console adds is not doubled.
void writeConsoleText(std::u16string text)
{
    // Strips every trailing CR and LF, so "usage\r\n" prints as one line with only the break
    // writeConsoleLine adds.
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    writeConsoleLine(text);
}

} // namespace

int exitStatusFor(int32_t result) noexcept
{
    if (result == 0)
        return 0;
    // Example: 0x80070005 keeps its low byte 0x05, so the status is 5; 0x80070100 has low byte 0
    // and gives 1, so a failure never exits with 0.
    const int low = int(uint32_t(result) & 0xFFu);
    return low ? low : 1;
}

int32_t ravenhostMain(const std::vector<std::u16string>& argv)
{
    // Drops the program path, the first element; an empty argv gives no arguments.
    const std::vector<std::u16string> arguments(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
    const std::u16string commandLine = argvToCommandLine(argv);
    std::string bracketed = "[";
    bracketed += toNarrow(commandLine);
    bracketed += ']';
    outputDebugString(bracketed);

    const StartupOptions options = parseStartupOptions(arguments);
    if (!options.accepted) {
        const std::u16string usage = usageText();
        writeConsoleText(usage);
        MessageBoxW(nullptr, usage.c_str(), u"Ravenhost Usage", MB_ICONINFORMATION);
        return 0;
    }

    createPrintSemaphore(kServerSemaphoreName);
    // A server that was killed during a conversion could not clear what its job left; its tool, and
    // the tool's browser or LibreOffice, went with it.
    clearAbandonedPrintJob();
    removeAbandonedBrowserProfiles();
    removeAbandonedOfficeSessions();
    outputDebugString("WinMain");

    int32_t result = 0;
    SoapThread soapThread;
    // Stays the default unless the web service is asked for and the port parsed; a bad port is
    // only logged.
    int port = kDefaultPort;
    {
        // Only a run that writes a value needs the key.
        MachineKey key(KEY_SET_VALUE | KEY_QUERY_VALUE, options.service || options.webService);
        if (options.service || options.webService) {
            outputDebugString("WinMain - port number is deleted\n");
            // The stored port is removed first and written again, below, only after a successful
            // service run that also asked for the web service.
            key.deleteValue(kPortValue);
        }
        if (options.webService) {
            if (options.portGiven && options.portError)
                outputDebugString("Error parsing port number");
            else
                port = options.port;
            if (options.logPathTooLong)
                outputDebugString(formatString("Log path longer than %zu characters: no log file", kMaxLogPathLength));
            key.writeString(kLogPathValue, options.logPath);
            if (!options.logPath.empty())
                writeConsoleText(u"Log file path is " + options.logPath + u"\n");
            // A service run does not start the thread here; only a direct web-service run does.
            if (!options.service)
                result = int32_t(soapThread.start(port));
        }
    }

    if (result == 0) {
        RavenhostModule module;
        // True only after a successful start; a service run passes false.
        module.setServesWebService(soapThread.started());
        result = module.winMain(arguments);
    }

    // Writes back the port removed earlier, only when the module succeeded for a service run with
    // the web service.
    if (result == 0 && options.service && options.webService) {
        MachineKey key(KEY_SET_VALUE | KEY_QUERY_VALUE, true);
        key.writeDword(kPortValue, DWORD(port));
        outputDebugString(formatString("WinMain - port number is %d", port));
    }

    endOfWinMain();

    // The code prints as signed decimal and as hex, e.g. 0x80070005 as -2147024891 (0x80070005),
    // after the name hresultText gives it.
    if (result != 0) {
        const std::string text = formatString("Ravenhost error : [%s] %d (0x%x) \n",
                                              hresultText(result).c_str(), int(result),
                                              unsigned(result));
        // Also without a "/", where no box may appear: a failed start must leave a trace.
        outputDebugString(text);
        if (options.hasSlash) {
            const std::u16string wide = toWide(text);
            MessageBoxW(nullptr, wide.c_str(), commandLine.c_str(), MB_ICONERROR);
            writeConsoleText(wide);
        }
    } else {
        if (options.regServer)
            MessageBoxW(nullptr, u"Ravenhost registered as out of process server", u"Ravenquill SDK - Success!", MB_OK);
        if (options.service)
            MessageBoxW(nullptr, u"Ravenhost registered as a service", u"Ravenquill SDK - Success!", MB_OK);
    }
    return result;
}

} // namespace ravenhost
