#include "server/module.h"

#include "base/diag.h"
#include "base/text.h"
#include "platform/com/dbushost.h"
#include "platform/com/registrar.h"
#include "platform/process/process.h"
#include "platform/registry/regkey.h"
#include "platform/scm/scm.h"
#include "server/classes.h"
#include "server/machinekey.h"
#include "server/webservicethread.h"

namespace ravenhost {
namespace {

std::u16string appIdKeyPath()
{
    return u"AppID\\" + std::u16string(appId);
}

HRESULT fromWin32(LONG code)
{
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(code));
}

ServiceRecord serviceRecord()
{
    ServiceRecord record;
    record.name = kServiceName;
    record.displayName = kServiceName;
    record.type = SERVICE_WIN32_OWN_PROCESS;
    record.startType = SERVICE_DEMAND_START;
    record.errorControl = SERVICE_ERROR_NORMAL;
    record.imagePath = u"\"" + moduleFileName() + u"\"";
    record.dependencies = {u"RPCSS"};
    return record;
}

LONG setLocalService(bool on)
{
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKeyPath().c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return on ? rc : ERROR_SUCCESS;
    if (on) {
        const std::u16string name = kServiceName;
        rc = RegSetValueExW(key, u"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                            DWORD((name.size() + 1) * sizeof(char16_t)));
    } else {
        rc = RegDeleteValueW(key, u"LocalService");
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return rc;
}

} // namespace

bool RavenhostModule::serviceInstalled() const
{
    ServiceRecord record;
    return readServiceRecord(kServiceName, record) == ERROR_SUCCESS;
}

bool RavenhostModule::markedAsService() const
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKeyPath().c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    std::u16string name;
    const bool marked = readStringValue(key, u"LocalService", name) && !name.empty();
    RegCloseKey(key);
    return marked;
}

HRESULT RavenhostModule::installService()
{
    if (serviceInstalled())
        return S_OK;
    // The group the bus policy admits comes first: without it nothing is installed. It stays when
    // the service goes, since the administrator may have added users to it.
    LONG rc = ensureServiceGroup(serviceGroupName());
    if (rc != ERROR_SUCCESS)
        return fromWin32(rc);
    // Then the account the service's web conversions run as, so that they never run as root. It
    // stays too: what it converted in the operator's folders is its own.
    rc = ensureWebAccount(webAccountName());
    if (rc != ERROR_SUCCESS)
        return fromWin32(rc);
    const ServiceRecord record = serviceRecord();
    rc = createServiceRecord(record);
    if (rc == ERROR_SUCCESS) {
        rc = writeServiceFiles(record, kBusName);
        if (rc != ERROR_SUCCESS)
            deleteServiceRecord(kServiceName);
    }
    return fromWin32(rc);
}

HRESULT RavenhostModule::uninstallService()
{
    if (!serviceInstalled())
        return S_OK;
    const LONG files = removeServiceFiles(kServiceName, kBusName);
    const LONG record = deleteServiceRecord(kServiceName);
    return fromWin32(files != ERROR_SUCCESS ? files : record);
}

HRESULT RavenhostModule::registerServer(bool service)
{
    // A registration as a plain server turns an installed service back into one.
    HRESULT hr = uninstallService();
    if (FAILED(hr))
        return hr;
    hr = ::registerServer(serverRegistration(moduleFileName()));
    if (SUCCEEDED(hr))
        hr = fromWin32(setLocalService(false));
    if (FAILED(hr) || !service)
        return hr;
    hr = installService();
    if (SUCCEEDED(hr))
        hr = fromWin32(setLocalService(true));
    return hr;
}

HRESULT RavenhostModule::unregisterServer()
{
    const HRESULT service = uninstallService();
    const HRESULT classes = ::unregisterServer(serverRegistration(moduleFileName()));
    return FAILED(service) ? service : classes;
}

HRESULT RavenhostModule::run(ServiceControl* service)
{
    {
        MachineKey key(KEY_QUERY_VALUE, false);
        DWORD port = 0;
        const LONG rc = key.isOpen() ? key.readDword(kPortValue, port) : LONG(ERROR_FILE_NOT_FOUND);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
            outputDebugString(formatString("Run - port number is %d", int(port)));
            if (int(port) > 0) {
                // The thread has the port by value; the object only lives as long as this frame.
                SoapThread thread;
                thread.start(int(port));
            }
        }
    }
    HostOptions host = HostOptions::fromEnvironment();
    if (servesWebService_)
        host.exitWhenIdle = false;
    if (service) {
        // A service serves the whole machine until it is stopped, each call with its caller's rights.
        host.bus = BusChoice::System;
        host.exitWhenIdle = false;
        host.actForCaller = true;
        host.onReady = [service] { service->reportRunning(); };
    }
    return runLocalServer(serverClasses(), host);
}

HRESULT RavenhostModule::winMain(const std::vector<std::u16string>& arguments)
{
    switch (parseModuleCommand(arguments)) {
    case ModuleCommand::RegServer: return registerServer(false);
    case ModuleCommand::UnregServer: return unregisterServer();
    case ModuleCommand::Service: return registerServer(true);
    case ModuleCommand::Run: break;
    }
    if (!markedAsService())
        return run(nullptr);
    HRESULT result = S_OK;
    const LONG dispatcher = runServiceDispatcher(
        kServiceName,
        [&](ServiceControl& control) {
            result = run(&control);
            return LONG(ERROR_SUCCESS);
        },
        [] { requestHostStop(); });
    // The dispatcher's own failure is a Win32 code, as StartServiceCtrlDispatcher reports it.
    return dispatcher != ERROR_SUCCESS ? HRESULT(dispatcher) : result;
}

} // namespace ravenhost
