// Registration of an out-of-process server: the HKCR layout (AppID, ProgIDs, CLSIDs) and the D-Bus
// activation file. Unregistration removes exactly what registration writes.
#pragma once

#include "platform/com/classtable.h"

#include <string>
#include <vector>

struct ModuleRegistration {
    std::u16string appId;       // "{C0A8CC34-744B-44D6-9375-EBF44B669ED6}"
    std::u16string appName;     // "Ravenhost": the AppID key's default value
    std::u16string exeName;     // "Ravenhost.EXE": HKCR\AppID\<exeName> AppID = appId
    std::u16string typeLib;     // LIBID written as each class's TypeLib
    std::u16string modulePath;  // LocalServer32 of each class and Exec= of the activation file
    std::vector<ClassInfo> classes;
};

// Writes:
//   HKCR\AppID\<appId> (default = appName); HKCR\AppID\<exeName> (AppID = appId);
//   per class: HKCR\<progId> (default = description) \CLSID (default = clsid);
//   HKCR\<versionIndependentProgId> (default = description) \CLSID, \CurVer (default = progId);
//   HKCR\CLSID\<clsid> (replaced as a whole: ForceRemove) default = description, AppID = appId,
//   subkeys ProgID, VersionIndependentProgID, Programmable (empty), LocalServer32 (= modulePath),
//   TypeLib (= typeLib);
// and the activation file (see below). S_OK or the failing call's HRESULT_FROM_WIN32 code.
HRESULT registerServer(const ModuleRegistration& module);
// Removes the keys above (parents HKCR\AppID and HKCR\CLSID only when left empty) and the
// activation file; keys or a file already missing are no error.
HRESULT unregisterServer(const ModuleRegistration& module);

// The D-Bus activation file "org.ravenquill.Ravenhost.service":
//   [D-BUS Service]\nName=org.ravenquill.Ravenhost\nExec=<modulePath>\n
// in $RAVENQUILL_DBUS_SERVICES_DIR when set, else $XDG_DATA_HOME/dbus-1/services (XDG_DATA_HOME
// defaulting to ~/.local/share).
std::string activationFileFolder();
std::string activationFilePath();
