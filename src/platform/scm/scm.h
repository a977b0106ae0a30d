// The Windows service control manager on Linux: service records in the registry
// (HKLM\System\CurrentControlSet\Services\<name>, the layout Windows keeps), the systemd unit and
// system-bus files that let systemd run the service, and the dispatcher a service process calls.
//
// A process counts as started by the service manager when NOTIFY_SOCKET is set (systemd's notify
// protocol, which both systemd and tools/service speak) and RAVENQUILL_SERVICE names the service
// (the unit file and tools/service set it). NOTIFY_SOCKET alone is not enough: a program started
// from a unit of its own, or by a shell inside one, inherits it without being that service.
#pragma once

#include "platform/wintypes.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr LONG ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr LONG ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr LONG ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr LONG ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr LONG ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr LONG ERROR_SERVICE_EXISTS = 1073;
constexpr LONG ERROR_INVALID_ACCOUNT_NAME = 1315;
constexpr LONG ERROR_NO_SUCH_USER = 1317;
constexpr LONG ERROR_NO_SUCH_GROUP = 1319;

// The environment variable that names the service a process was started as.
inline constexpr const char* kServiceMarkerVariable = "RAVENQUILL_SERVICE";
// The environment variable that names the group admitted to the service (see serviceGroupName).
inline constexpr const char* kServiceGroupVariable = "RAVENQUILL_SERVICE_GROUP";
// The environment variable that names the web-service account (see webAccountName).
inline constexpr const char* kWebAccountVariable = "RAVENQUILL_WEB_ACCOUNT";

struct CallerIdentity;

struct ServiceRecord {
    std::u16string name;
    std::u16string displayName;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    // The command line of the service, program path quoted.
    std::u16string imagePath;
    std::vector<std::u16string> dependencies;
    // The account the service runs as.
    std::u16string objectName = u"LocalSystem";
};

// "System\CurrentControlSet\Services\<name>" (below HKEY_LOCAL_MACHINE).
std::u16string serviceKeyPath(std::u16string_view name);

// ERROR_SERVICE_EXISTS when a record of that name is there already (it is left alone).
LONG createServiceRecord(const ServiceRecord& record);
// ERROR_SERVICE_DOES_NOT_EXIST when there is none.
LONG readServiceRecord(std::u16string_view name, ServiceRecord& record);
LONG deleteServiceRecord(std::u16string_view name);

// The service's name as file names spell it (systemd's units are lower-case; service names compare
// without regard to case).
std::string serviceFileStem(std::u16string_view name);

// The files systemd and the system bus read, for a service that owns `busName` there. Their folders
// default to systemd's and D-Bus's administrator folders and follow RAVENQUILL_SYSTEMD_UNIT_DIR,
// RAVENQUILL_DBUS_SYSTEM_SERVICES_DIR and RAVENQUILL_DBUS_SYSTEM_POLICY_DIR when those are set.
struct ServiceFiles {
    std::string unit;       // <unit dir>/<name lower-cased>.service
    std::string activation; // <system services dir>/<busName>.service
    std::string policy;     // <system policy dir>/<busName>.conf
};
ServiceFiles serviceFiles(std::u16string_view name, std::string_view busName);

// The service runs as root and acts for whoever calls it, so the system bus lets only root and the
// members of one group call it, never every local user: "ravenquill", or the name in
// RAVENQUILL_SERVICE_GROUP.
std::string serviceGroupName();
// A name groupadd takes on every system ([a-z_][a-z0-9_-]*[$]?, at most 32 characters); only such a
// name goes into the policy file.
bool validGroupName(std::string_view name);
// Creates the group as a system group (groupadd --system, from PATH or /usr/sbin) unless it exists.
// On failure the diagnostics channel says why, and the code is ERROR_INVALID_ACCOUNT_NAME for a name
// that is not valid, ERROR_FILE_NOT_FOUND when there is no groupadd, ERROR_ACCESS_DENIED when
// groupadd may not change the group files (not root), ERROR_NO_SUCH_GROUP when it failed otherwise.
LONG ensureServiceGroup(std::string_view group);

// The web service answers anyone who reaches its port and asks for no credentials, so a service
// running as root converts for them as an unprivileged account of its own: "ravenquill-web", or the
// name in RAVENQUILL_WEB_ACCOUNT.
std::string webAccountName();
// The home folder the installer gives the account: /var/lib/<name>.
std::string webAccountHome(std::string_view name);
// Creates the account unless it exists: a system account (useradd --system, from PATH or
// /usr/sbin) with a group of its own, no login shell, and webAccountHome() as its home, made 0700
// and the account's. On failure the diagnostics channel says why, and the code is
// ERROR_INVALID_ACCOUNT_NAME for a name that is not valid or an account with uid 0,
// ERROR_FILE_NOT_FOUND when there is no useradd, ERROR_ACCESS_DENIED when useradd may not change
// the account files (not root) or the home folder is someone else's, ERROR_NO_SUCH_USER when
// useradd failed otherwise.
LONG ensureWebAccount(std::string_view account);
// The account of that name to act for (base/caller.h); null when the name is not valid, no account
// has it, or it is a root account (uid 0).
std::shared_ptr<const CallerIdentity> lookUpWebAccount(std::string_view account);

// The unit (Type=notify, the record's command line, the machine root the installer used, the
// marker, the web-service account), the system bus's activation file naming that unit, and the policy that lets root own
// `busName` and call it and the members of serviceGroupName() call it (the group must exist for
// the bus to apply it: see ensureServiceGroup). Written whole or not at all; the Win32 code of the
// first failure (ERROR_INVALID_ACCOUNT_NAME for a group name that is not valid).
LONG writeServiceFiles(const ServiceRecord& record, std::string_view busName);
// Removes the three files; missing ones are no failure.
LONG removeServiceFiles(std::u16string_view name, std::string_view busName);

// The texts written by writeServiceFiles (for tests and for people who install by hand).
std::string unitFileText(const ServiceRecord& record, std::string_view busName);
std::string activationFileText(const ServiceRecord& record, std::string_view busName);
std::string policyFileText(std::string_view busName, std::string_view group);

// Whether this process was started by the service manager as `name` (see the top of this file).
bool startedAsService(std::u16string_view name);

// What a running service tells its manager, and how it learns that it must stop.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // READY=1: the service serves.
    virtual void reportRunning() = 0;
};

// StartServiceCtrlDispatcher for one own-process service: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// unless startedAsService(name). Otherwise SIGTERM and SIGINT become the stop control: the manager
// is told STOPPING=1 and `onStop` runs (on a thread of the dispatcher; it must only ask the service
// to end). `serviceMain` runs on the calling thread; its result is returned once it ends.
LONG runServiceDispatcher(std::u16string_view name, const std::function<LONG(ServiceControl&)>& serviceMain,
                          const std::function<void()>& onStop);
