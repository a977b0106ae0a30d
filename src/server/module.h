// Ravenhost's module: registration of the COM classes (and of the service), and the run as a local
// server or as the service, whichever the AppID's LocalService mark says.
#pragma once

#include "platform/com/hresult.h"
#include "server/commandline.h"

#include <string>
#include <vector>

class ServiceControl;

namespace ravenhost {

// The service's name (also its display name) and the bus name it owns.
inline constexpr const char16_t* kServiceName = u"Ravenhost";
inline constexpr const char* kBusName = "org.ravenquill.Ravenhost";

class RavenhostModule {
public:
    // What the module does with the program's arguments: registration, unregistration or the
    // service's installation, else the run. Registration runs give an HRESULT; the run gives the
    // run's result, or the service dispatcher's Win32 code when the server is installed as a
    // service but was not started by the service manager.
    HRESULT winMain(const std::vector<std::u16string>& arguments);

    // The run itself: starts the web service when SDKPort asks for it, then serves the classes
    // until the idle time-out, or (as the service) until the stop control.
    // `service` is null for a local server.
    HRESULT run(ServiceControl* service);

    HRESULT registerServer(bool service);
    HRESULT unregisterServer();
    // The group the system bus admits to the service (created when missing), then the service's
    // record and files (see platform/scm); nothing when it is installed already.
    HRESULT installService();
    // Removes the record and files when the record is there; the group stays.
    HRESULT uninstallService();
    bool serviceInstalled() const;
    // The AppID's LocalService value names the service.
    bool markedAsService() const;

    // The web service started from the command line (/WebService): a server started by hand for it
    // has no automation client whose last release could end it, so it serves until it is stopped.
    void setServesWebService(bool serves) noexcept { servesWebService_ = serves; }

private:
    bool servesWebService_ = false;
};

} // namespace ravenhost
