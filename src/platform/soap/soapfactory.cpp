/*
 * Creates and frees the gSOAP contexts the clients use. Each context keeps its strings as UTF-8,
 * sends with MSG_NOSIGNAL, and gets a connect time-out, the TLS setup from soaptls.h, and I/O
 * time-outs taken from RAVENQUILL_SOAP_TIMEOUT_MS or the default. Texts cross between UTF-16 and
 * the context's narrow strings through fromSoap and toSoap.
 */
#include "platform/soap/soapfactory.h"

#include "platform/soap/soaptls.h"

#include "base/text.h"

#include <stdsoap2.h>

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

soap* newSoapContext()
{
    soap* context = soap_new1(SOAP_C_UTFSTRING);
    // On Linux, sending to a closed peer then fails with an error instead of raising SIGPIPE.
    if (context)
        context->socket_flags = MSG_NOSIGNAL;
    return context;
}

soap* SoapWinInet::createSoapContext()
{
    soap* context = newSoapContext();
    if (context) {
        context->connect_timeout = kSoapConnectTimeoutSeconds;
        setSoapIoTimeouts(context);
        useTrustedTls(context);
    }
    return context;
}

void SoapWinInet::freeSoapContext(soap* context)
{
    if (!context)
        return;
    soap_destroy(context);
    soap_end(context);
    soap_free(context);  // soap_done, then the context's memory
}

int soapIoTimeoutMs() noexcept
{
    const char* text = std::getenv("RAVENQUILL_SOAP_TIMEOUT_MS");
    if (!text || !*text)
        return kSoapIoTimeoutMs;
    int ms = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, ms);
    // Only a whole positive decimal counts: "250ms" and "0" both give the default.
    if (ec != std::errc() || ptr != end || ms <= 0)
        return kSoapIoTimeoutMs;
    return ms;
}

void setSoapIoTimeouts(soap* context) noexcept
{
    // gSOAP reads a positive time-out as seconds and a negative one as microseconds.
    int ms = soapIoTimeoutMs();
    // 3000 ms gives 3 seconds and 1500 ms gives -1500000 microseconds. Above 2000000 ms, -ms *
    // 1000 could overflow an int, so 2500001 ms becomes 2500 seconds instead.
    int value = ms % 1000 == 0 ? ms / 1000 : (ms > 2000000 ? ms / 1000 : -ms * 1000);
    context->recv_timeout = value;
    context->send_timeout = value;
}

std::u16string fromSoap(const char* text)
{
    return text ? toWide(text) : std::u16string();
}

char* toSoap(soap* context, std::u16string_view text)
{
    // The copy lives in the context's memory until soap_end.
    return soap_strdup(context, toNarrow(text).c_str());
}
