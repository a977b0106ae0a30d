/*
 * Performs HTTP GET and POST requests with a libcurl easy handle and reports failures with
 * WinINet-style error numbers and text. doit validates the URL, creates the handle on first use
 * and keeps it between requests, then builds a Request for Impl::perform to run. When the server
 * broke off the exchange after asking for a client certificate, one is chosen from the user's
 * store and the request is sent once more on a fresh connection. The reply is appended to the
 * caller's buffer, and a request succeeds only with status 200.
 */
#include "platform/inet/httpclient.h"

#include "base/membuffer.h"
#include "base/text.h"
#include "base/winerror.h"
#include "platform/inet/clientcert.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace {

// libcurl's global state, set up once for the process before its first handle; the reason when it
// could not be, empty when it was.
const std::string& curlInitError()
{
    // A function-local static, so curl_global_init runs once even with concurrent first calls, and
    // a failure is remembered for every later request.
    static const std::string error =
        curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? std::string() : "libcurl could not be initialised";
    return error;
}

long timeoutFromEnvironment(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Only a whole positive decimal number counts: "1500" gives 1500, while "0", "-5" or "1500ms"
    // give the fallback.
    return *end == '\0' && value > 0 ? value : fallback;
}

// The WinINet number of a transfer failure, so that messages read as they always have.
int winInetCode(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ineterr::Timeout;
    case CURLE_URL_MALFORMAT: return ineterr::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return ineterr::UnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ineterr::NameNotResolved;
    case CURLE_COULDNT_CONNECT: return ineterr::CannotConnect;
    case CURLE_SEND_ERROR: return ineterr::ConnectionAborted;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ineterr::ConnectionReset;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:
    case CURLE_TOO_MANY_REDIRECTS: return ineterr::InvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION: return ineterr::SecurityChannelError;
    case CURLE_OUT_OF_MEMORY: return static_cast<int>(winerr::NotEnoughMemory);
    default: return ineterr::InternalError;
    }
}

// Loopback is never reached through a proxy, whatever the environment's proxy settings say.
std::string noProxyList()
{
    std::string list = "localhost,127.0.0.1,::1";
    // The lowercase name is tried first, and only the first non-empty value is appended.
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* value = std::getenv(name); value && *value)
            return list + "," + value;
    return list;
}

struct HeaderListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Header lines separated by "\r\n", and no "Expect: 100-continue" round trip before a body.
HeaderList headerListOf(std::string_view headers)
{
    // An "Expect:" line with no value makes libcurl leave that header out.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (size_t start = 0; start < headers.size();) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos)
            end = headers.size();
        if (end > start)
            list = curl_slist_append(list, std::string(headers.substr(start, end - start)).c_str());
        // Empty lines are skipped, so "A: 1\r\n\r\nB: 2" adds A: 1 and B: 2; a trailing separator
        // moves start past the end and ends the loop.
        start = end + 2;
    }
    return HeaderList(list);
}

} // namespace

struct HttpClient::Impl {
    struct Request {
        // The URL is borrowed from doit, and the header list and no-proxy text are held here, so
        // all three outlive both attempts that share one Request.
        const std::string& url;
        const char* verb;
        const void* body;
        size_t bodyLength;
        HeaderList headers;
        std::string noProxy;
    };

    CURL* easy = nullptr;
    ClientCertificate clientCert;
    MemBuffer* reply = nullptr;
    size_t replied = 0;
    bool replyFailed = false;
    char curlError[CURL_ERROR_SIZE] = {};

    CURLcode perform(const Request& request, MemBuffer& into, bool freshConnection)
    {
        curl_easy_reset(easy); // options only: kept connections stay for the next request
        reply = &into;
        replied = 0;
        replyFailed = false;
        curlError[0] = '\0';
        // Clearing the flag first makes refusedForCertificate judge this handshake alone.
        clientCert.clearRequest();
        setOptions(request);
        // The retry must not reuse the connection whose handshake went without a certificate, so a
        // new handshake can present the chosen one.
        if (freshConnection)
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        const CURLcode result = curl_easy_perform(easy);
        reply = nullptr;
        return result;
    }

    // Only a handshake or connection the server broke off after asking for a certificate is its
    // refusal of a missing one.
    bool refusedForCertificate(CURLcode result) const
    {
        return clientCert.requested() && (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_RECV_ERROR ||
                                          result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING);
    }

    void setOptions(const Request& request)
    {
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // The first URL and any redirect are both limited to http and https, and at most 10
        // redirects are followed.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "winnet");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, request.noProxy.c_str());
        // With this set, libcurl uses no signals, including for its timeouts.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         timeoutFromEnvironment("RAVENQUILL_HTTP_CONNECT_TIMEOUT_MS", kHttpConnectTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         timeoutFromEnvironment("RAVENQUILL_HTTP_TIMEOUT_MS", kHttpTransferTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // Server certificates are taken as they come (wrong name, unknown authority, expired): what
        // we fetch, time-stamp tokens and OCSP responses, is signed in itself.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        // With no session cache, each connection does a full handshake instead of resuming an
        // earlier one.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::onTlsContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        const std::string_view verb = request.verb;
        if (verb == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The size is set before the data so libcurl does not measure the body with strlen,
            // and an empty body passes "" rather than a null pointer.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.bodyLength ? request.body : "");
        } else if (verb == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            // Any other verb replaces the method name in the request line.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.verb);
        }
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* impl = static_cast<Impl*>(self);
        const size_t n = size * count;
        // The running total is counted before the check, so doit can tell an oversized reply, with
        // replied above kHttpMaxReply, from a buffer that refused the bytes.
        impl->replied += n;
        if (impl->replied > kHttpMaxReply || !impl->reply->writeBytes(data, static_cast<int>(n))) {
            impl->replyFailed = true;
            return 0; // ends the transfer with a write error
        }
        return n;
    }

    static CURLcode onTlsContext(CURL*, void* context, void* self)
    {
        // libcurl calls this for each new TLS context, before its handshake.
        static_cast<Impl*>(self)->clientCert.prepareContext(static_cast<ssl_ctx_st*>(context));
        return CURLE_OK;
    }
};

HttpClient::HttpClient() : impl_(new Impl) {}

HttpClient::~HttpClient()
{
    close();
    delete impl_;
}

bool HttpClient::post(const std::string& url, std::string_view headers, const void* body, size_t bodyLength,
                      MemBuffer& reply)
{
    return doit(body, bodyLength, reply, url, headers, "POST");
}

bool HttpClient::get(const std::string& url, MemBuffer& reply) { return doit(nullptr, 0, reply, url, {}, "GET"); }

void HttpClient::close()
{
    // Freeing the easy handle also drops its kept connections, and the chosen certificate and
    // thumbprint go too, so the next request starts without one.
    if (impl_->easy) {
        curl_easy_cleanup(impl_->easy);
        impl_->easy = nullptr;
    }
    impl_->clientCert.clear();
    errorText_.clear();
    clientThumbprint_.clear();
}

bool HttpClient::doit(const void* body, size_t bodyLength, MemBuffer& reply, const std::string& url,
                      std::string_view headers, const char* verb)
{
    dtrace("doit %s %s\n", verb, url.c_str());
    // Status, error number and text are reset so nothing of the previous request is reported.
    statusCode_ = 0;
    errorCode_ = 0;
    errorText_.clear();
    auto fail = [this](int code, std::string text) {
        errorCode_ = code;
        errorText_ = std::move(text);
        return false;
    };
    auto failWithCode = [&fail](int code) {
        return fail(code, formatText("Http request failed. %s (Error code %d)", winInetErrorText(code).c_str(), code));
    };

    if (const std::string& initError = curlInitError(); !initError.empty())
        return fail(ineterr::InternalError,
                    formatText("Http request failed. %s %s (Error code %d)", winInetErrorText(ineterr::InternalError).c_str(),
                               initError.c_str(), ineterr::InternalError));

    // The URL is checked and split before anything is sent, as the Windows functions did.
    CURLU* parsed = curl_url();
    // A failed curl_url allocation counts as an unparsable URL; an unsupported scheme is reported
    // on its own, and every other parse error as an invalid URL.
    const CURLUcode urlResult = parsed ? curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(parsed);
    if (urlResult != CURLUE_OK)
        return failWithCode(urlResult == CURLUE_UNSUPPORTED_SCHEME ? ineterr::UnrecognizedScheme : ineterr::InvalidUrl);

    // The handle is created on the first request and then reused, keeping its connections.
    if (!impl_->easy && !(impl_->easy = curl_easy_init()))
        return failWithCode(ineterr::InternalError);

    const Impl::Request request{url, verb, body, bodyLength, headerListOf(headers), noProxyList()};
    // The reply is appended after whatever the buffer already holds; replyStart marks where this
    // request's bytes begin.
    const int replyStart = reply.size();
    CURLcode result = impl_->perform(request, reply, false);
    if (impl_->refusedForCertificate(result)) {
        // The server wants a client certificate: pick one from the user's store and send again.
        if (!impl_->clientCert.choose())
            return fail(ineterr::ClientAuthCertNeeded, "Cannot perform http request, client authentication needed "
                                                       "but couldnt detect required client certificate");
        clientThumbprint_ = impl_->clientCert.thumbprint();
        if (reply.size() > replyStart) { // a refused first attempt may have left part of an answer
            MemBuffer kept;
            // Only the bytes that were there before the request are copied into a new buffer,
            // which then replaces the reply.
            kept.writeBytes(reply.data(), replyStart);
            reply.swap(kept);
        }
        result = impl_->perform(request, reply, true);
    }
    long status = 0;
    // The status is read even after a failure; with redirects followed it is that of the last
    // response, and 0 leaves statusCode_ at 0.
    if (curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
        dtrace("THttpQueryInfo info = %ld\n", status);
        statusCode_ = static_cast<int>(status);
    }

    if (result != CURLE_OK) {
        dtrace("curl: %s\n", impl_->curlError);
        if (!impl_->replyFailed)
            return failWithCode(winInetCode(result));
        // A write error that onBody caused is reported as an invalid response when the size cap
        // was passed, and otherwise as lack of memory.
        return failWithCode(impl_->replied > kHttpMaxReply ? ineterr::InvalidServerResponse
                                                           : static_cast<int>(winerr::NotEnoughMemory));
    }
    // A transfer that worked but got another status, 404 say, fails with errorCode_ still 0 and a
    // text that names the status.
    if (statusCode_ != 200) {
        errorText_ = formatText("Http request answered with status %d", statusCode_);
        return false;
    }
    return true;
}

std::string winInetErrorText(int code) { return systemMessage(static_cast<uint32_t>(code)); }
