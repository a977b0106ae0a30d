#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "platform/process/cmdline.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

std::string folderFromEnvironment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value && *value ? std::string(value) : std::string(fallback);
}

// One word of a unit file, quoted: C escapes for the quote and the backslash, and the specifier and
// variable signs doubled so systemd passes them on as they are.
std::string unitQuoted(std::string_view word, bool expandsVariables)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '%')
            out += '%';
        else if (c == '$' && expandsVariables)
            out += '$';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> commandWords(const ServiceRecord& record)
{
    std::vector<std::string> words;
    for (const auto& argument : commandLineToArgv(record.imagePath))
        words.push_back(toNarrow(argument));
    return words;
}

bool writeText(const std::string& path, const std::string& text)
{
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !createFolderTree(path.substr(0, slash), 0755))
        return false;
    return writeFileAtomically(path, text.data(), text.size());
}

LONG removeFile(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return ERROR_SUCCESS;
    return LONG(win32FromErrno(errno));
}

} // namespace

std::string serviceFileStem(std::u16string_view name)
{
    return asciiLower(toNarrow(name));
}

ServiceFiles serviceFiles(std::u16string_view name, std::string_view busName)
{
    const std::string bus(busName);
    ServiceFiles files;
    files.unit = folderFromEnvironment("RAVENQUILL_SYSTEMD_UNIT_DIR", "/etc/systemd/system") + "/" +
                 serviceFileStem(name) + ".service";
    files.activation = folderFromEnvironment("RAVENQUILL_DBUS_SYSTEM_SERVICES_DIR", "/usr/share/dbus-1/system-services") +
                       "/" + bus + ".service";
    files.policy = folderFromEnvironment("RAVENQUILL_DBUS_SYSTEM_POLICY_DIR", "/etc/dbus-1/system.d") + "/" + bus + ".conf";
    return files;
}

std::string unitFileText(const ServiceRecord& record, std::string_view busName)
{
    const std::string name = toNarrow(record.name);
    std::string execStart;
    for (const auto& word : commandWords(record)) {
        // systemd expands variables in the arguments, never in the program's name.
        const bool program = execStart.empty();
        if (!program)
            execStart += ' ';
        execStart += unitQuoted(word, !program);
    }
    std::string text = "# Written by " + name + " when it installed itself as a service; removed when it unregisters.\n";
    text += "[Unit]\n";
    text += "Description=" + toNarrow(record.displayName.empty() ? record.name : record.displayName) + "\n";
    // The service's one dependency, the RPC subsystem, is the message bus here.
    text += "Requires=dbus.socket\nAfter=dbus.socket\n\n";
    text += "[Service]\n";
    text += "Type=notify\nNotifyAccess=main\n";
    text += "BusName=" + std::string(busName) + "\n";
    text += "ExecStart=" + execStart + "\n";
    // The registry and named objects the installer wrote to, whoever runs the unit.
    text += "Environment=" + unitQuoted("RAVENQUILL_ROOT=" + ravenquillRoot(), false) + "\n";
    text += "Environment=" + unitQuoted(std::string(kServiceMarkerVariable) + "=" + name, false) + "\n";
    // The account the installer made for web-service conversions, whatever the unit's own
    // environment would say.
    text += "Environment=" + unitQuoted(std::string(kWebAccountVariable) + "=" + webAccountName(), false) + "\n";
    text += "KillSignal=SIGTERM\n";
    // Started on demand: by the system bus when a client calls, or by hand.
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

std::string activationFileText(const ServiceRecord& record, std::string_view busName)
{
    std::string exec;
    for (const auto& word : commandWords(record)) {
        if (!exec.empty())
            exec += ' ';
        exec += shellQuoted(word);
    }
    std::string text = "[D-BUS Service]\n";
    text += "Name=" + std::string(busName) + "\n";
    text += "Exec=" + exec + "\n";
    text += "User=root\n";
    text += "SystemdService=" + serviceFileStem(record.name) + ".service\n";
    return text;
}

std::string policyFileText(std::string_view busName, std::string_view group)
{
    // Nothing in the default context: the system bus denies method calls by default, so a user who
    // is neither root nor in the group cannot reach the service at all.
    const std::string bus(busName);
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <policy user=\"root\">\n"
           "    <allow own=\"" + bus + "\"/>\n"
           "    <allow send_destination=\"" + bus + "\"/>\n"
           "  </policy>\n"
           "  <policy group=\"" + std::string(group) + "\">\n"
           "    <allow send_destination=\"" + bus + "\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

LONG writeServiceFiles(const ServiceRecord& record, std::string_view busName)
{
    // systemd refuses a program whose name holds a backslash, whatever the quoting.
    const std::vector<std::string> words = commandWords(record);
    if (words.empty() || words[0].empty() || words[0][0] != '/' || words[0].find('\\') != std::string::npos)
        return ERROR_BAD_PATHNAME;
    // The name goes into the policy's XML as it is.
    const std::string group = serviceGroupName();
    if (!validGroupName(group))
        return ERROR_INVALID_ACCOUNT_NAME;
    const ServiceFiles files = serviceFiles(record.name, busName);
    if (!writeText(files.unit, unitFileText(record, busName)) ||
        !writeText(files.activation, activationFileText(record, busName)) ||
        !writeText(files.policy, policyFileText(busName, group))) {
        const LONG rc = LONG(getLastError());
        removeServiceFiles(record.name, busName);
        return rc ? rc : ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG removeServiceFiles(std::u16string_view name, std::string_view busName)
{
    const ServiceFiles files = serviceFiles(name, busName);
    LONG rc = ERROR_SUCCESS;
    for (const std::string* path : {&files.unit, &files.activation, &files.policy})
        if (const LONG step = removeFile(*path); step != ERROR_SUCCESS && rc == ERROR_SUCCESS)
            rc = step;
    return rc;
}
