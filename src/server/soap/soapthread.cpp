// The web-service thread: bind, create the shared converter, then accept and serve one connection at
// a time. A failed accept ends the service only when it is not one of the passing kinds (a client
// that gave up before we took its connection, an interrupted call, a momentary lack of descriptors),
// and every request has a size limit and one deadline for all of its reading and parsing (and one
// for its answer), so one slow or silent client holds the only serving thread for a bounded time.
#include "server/soap/soapthread.h"

#include "RavenhostSoapH.h"
#include "base/text.h"
#include "platform/process/console.h"
#include "platform/registry/regkey.h"
#include "platform/soap/soapfactory.h"
#include "printjob/utilities.h"
#include "server/limits.h"
#include "server/soap/soapconnection.h"
#include "server/soap/soapstate.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

const SoapNamespaceTable kRavenhostNamespaces = soapNamespaces("Ravenhost", "urn:Ravenhost");

constexpr int kListenBacklog = 100;
// How long a polling accept waits before it looks at the service's time limit.
constexpr int kAcceptSliceUs = 200000;
constexpr int kFirstBackOffMs = 50;
constexpr int kLastBackOffMs = 1000;

std::atomic<bool> stopRequested{false};
std::atomic<int> listeningSocket{-1};

// The machine-wide "logPath" (path and file-name prefix of the daily log); empty when unset or too long.
std::u16string readLogPath()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return {};
    std::u16string path;
    if (!readStringValue(key, u"logPath", path) || path.size() > kMaxLogPathLength)
        path.clear();
    RegCloseKey(key);
    return path;
}

// The machine-wide "WebServiceMaxRequest": the largest request in bytes; 64 MiB when unset or 0.
size_t readMaxRequest()
{
    constexpr size_t kDefault = SoapRequestLimits::kDefaultMaxBytes;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return kDefault;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    const LONG rc = RegQueryValueExW(key, u"WebServiceMaxRequest", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                     &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && value > 0 ? size_t(value) : kDefault;
}

enum class AcceptOutcome { Retry, BackOff, End };

// What a failed accept means for the service.
AcceptOutcome classifyAcceptFailure(int errnum)
{
    switch (errnum) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:  // the client reset the connection before we took it
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
        return AcceptOutcome::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        // Descriptors or memory run short; connections that finish free some.
        return AcceptOutcome::BackOff;
    default:
        return AcceptOutcome::End;
    }
}

bool timeIsUp(const SoapServiceOptions& options, std::chrono::steady_clock::time_point started)
{
    return options.lifetimeMs > 0
        && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(options.lifetimeMs);
}

void serveConnections(soap* context, const SoapServiceOptions& options)
{
    SoapRequestLimits limits;
    limits.deadlineMs = soapIoTimeoutMs();
    limits.maxBytes = readMaxRequest();
    prepareSoapConnections(context);
    const auto started = std::chrono::steady_clock::now();
    if (options.lifetimeMs > 0)
        context->accept_timeout = -kAcceptSliceUs;
    int backOffMs = kFirstBackOffMs;
    int served = 0;
    while (!stopRequested.load()) {
        if (timeIsUp(options, started) || (options.maxConnections > 0 && served >= options.maxConnections))
            break;
        if (!soap_valid_socket(soap_accept(context))) {
            // Only a polling accept fails without an error number: its slice ran out. Any other failure
            // without one (no listening socket) ends the service rather than spin.
            const bool sliceRanOut = context->errnum == 0 && context->accept_timeout != 0;
            if (stopRequested.load() || (sliceRanOut && timeIsUp(options, started)))
                break;
            const AcceptOutcome outcome = sliceRanOut ? AcceptOutcome::Retry : classifyAcceptFailure(context->errnum);
            if (outcome == AcceptOutcome::End) {
                logSoapFault(context, u"", false);
                break;
            }
            if (outcome == AcceptOutcome::BackOff) {
                std::this_thread::sleep_for(std::chrono::milliseconds(backOffMs));
                backOffMs = std::min(backOffMs * 2, kLastBackOffMs);
            }
            context->error = SOAP_OK;
            continue;
        }
        backOffMs = kFirstBackOffMs;
        ++served;
        setSoapIoTimeouts(context);
        serveSoapConnection(context, limits);
        soap_destroy(context);
        soap_end(context);
    }
}

} // namespace

int soapThreadMain(int port)
{
    return soapThreadMain(port, SoapServiceOptions());
}

int soapThreadMain(int port, const SoapServiceOptions& options)
{
    stopRequested.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.startDelayMs));
    setSoapLogPath(readLogPath());

    soap* context = newSoapContext();
    soap_set_namespaces(context, kRavenhostNamespaces.data());
    // A restart binds at once even while connections of the previous run linger in TIME_WAIT.
    context->bind_flags = SO_REUSEADDR;
    // Every local address, unless RAVENQUILL_SOAP_BIND_ADDRESS names one (tests keep to loopback).
    const char* address = std::getenv("RAVENQUILL_SOAP_BIND_ADDRESS");
    if (!soap_valid_socket(soap_bind(context, address && *address ? address : nullptr, port, kListenBacklog))) {
        logSoapFault(context, u"", false);
    } else if (std::unique_ptr<SoapConverter> converter = createSoapConverter(); !converter) {
        logError("soapthread", 132, u"Error: could not create Ravenhost.converter\n");
    } else {
        setSharedSoapConverter(std::move(converter));
        listeningSocket.store(context->master);
        if (options.onBound)
            options.onBound(context);
        writeConsoleLine(formatWString("Ravenhost running as webservice on TCP port [%d]\n", port));
        serveConnections(context, options);
        listeningSocket.store(-1);
        setSharedSoapConverter(nullptr);
    }
    soap_destroy(context);
    soap_end(context);
    soap_free(context);  // closes the listening socket
    return 0;
}

void stopSoapService() noexcept
{
    stopRequested.store(true);
    // Wakes a blocked accept: it fails, and the loop sees the request.
    const int fd = listeningSocket.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void logSoapFault(soap* context, const char16_t*, bool quiet)
{
    if (!context || !context->error)
        return;
    soap_set_fault(context);
    const char** text = soap_faultstring(context);
    const char** detail = soap_faultdetail(context);
    const std::u16string caption = toWide(text && *text ? *text : "");
    const std::u16string body = toWide(detail && *detail ? *detail : "");
    if (!quiet)
        MessageBoxW(nullptr, body.c_str(), caption.c_str(), MB_OK);
}
