// SOAP client contexts. The remote-signing client asks the process's one factory for a context per
// call and hands it back when done; the contexts use gSOAP's own HTTP transport, with the time-outs
// the signing servers were always given: 20 s to connect, 60 s for each receive and send. Over https
// a server is trusted only when its certificate chain ends at a certificate of the current user's
// "Root" store and the certificate names the host of the URL.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct soap;
struct Namespace;

class SoapFactory {
public:
    virtual ~SoapFactory() = default;
    // A new client context: UTF-8 strings, the standard namespace table, the time-outs below, https
    // verified against the Root store. The caller sets its service's own namespace table and returns
    // the context to freeSoapContext.
    virtual soap* createSoapContext() = 0;
    // Frees everything the context allocated, then the context. Null is ignored.
    virtual void freeSoapContext(soap* context) = 0;
};

// Keeps the name of the transport it stands in for; gSOAP's own transport does the work.
class SoapWinInet : public SoapFactory {
public:
    soap* createSoapContext() override;
    void freeSoapContext(soap* context) override;
};

// A context for a client or a server: UTF-8 strings, and a write to a peer that has gone fails with
// an error instead of raising the signal that would end the whole process.
soap* newSoapContext();

constexpr int kSoapConnectTimeoutSeconds = 20;
constexpr int kSoapIoTimeoutMs = 60000;

// The receive and send time-out of one connection in milliseconds: 60000, or the positive whole number
// in the environment variable RAVENQUILL_SOAP_TIMEOUT_MS (tests shorten it so that a silent peer costs
// them little).
int soapIoTimeoutMs() noexcept;
// Sets that time-out for receiving and sending on a context (a client's, or a server's per connection).
void setSoapIoTimeouts(soap* context) noexcept;

// A service's namespace table for soap_set_namespaces: the standard SOAP 1.1 prefixes (SOAP 1.2 and
// other schema years accepted on input), then the service's own prefix and URI, then the end mark.
// The context keeps a pointer to it: keep the table as long as the context.
using SoapNamespaceTable = std::array<Namespace, 6>;
SoapNamespaceTable soapNamespaces(const char* prefix, const char* uri);

// Text at the edge between gSOAP's UTF-8 strings and our wide text. A null string (an absent element)
// is empty text; fromSoap never fails (invalid UTF-8 becomes U+FFFD).
std::u16string fromSoap(const char* text);
// A UTF-8 copy in the context's memory, freed with the context's other data.
char* toSoap(soap* context, std::u16string_view text);
