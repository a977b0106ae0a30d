// Ravenhost's SOAP web service (namespace "urn:Ravenhost"): convert, attachFile,
// attachZugferdInvoice and attachZugferdInformation, served one request at a time on one thread. The
// messages are in ravenhost.gsoap; docs/ravenhost.wsdl describes them to other tool kits.
#pragma once

#include <functional>
#include <string>

struct soap;

struct SoapServiceOptions {
    // The wait before the service binds, so that start-up finishes first.
    int startDelayMs = 2000;
    // Accept this many connections, then end (0: no limit). Also ends after lifetimeMs (0: never).
    int maxConnections = 0;
    int lifetimeMs = 0;
    // Runs on the bound listening context before the first accept (tests watch or wrap accepting).
    std::function<void(soap*)> onBound;
};

// The web-service thread's routine: binds every local address on `port`, creates the shared
// converter, then serves until accepting fails for good or stopSoapService is called. Always 0.
int soapThreadMain(int port);
int soapThreadMain(int port, const SoapServiceOptions& options);

// Ends a running service's accept loop from any thread; its current request is finished first.
void stopSoapService() noexcept;

// One line of the service's daily log "<logPath><yyyymmdd>.log": "yyyy-mm-dd hh:mm:ss ", the tag and
// a blank when given, the text when given. UTF-8. Nothing when logPath is empty or the file cannot be
// written (nor when the name would reach 260 characters).
void writeDailyLog(const std::u16string& logPath, const char16_t* tag, const char16_t* text);

// The context's error (the runtime's fault for it) in a message box on the diagnostics channel, unless
// quiet. Nothing when the context holds no error. `extra` is accepted for the callers' sake.
void logSoapFault(soap* context, const char16_t* extra, bool quiet);
