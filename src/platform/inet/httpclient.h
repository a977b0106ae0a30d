// The few HTTP requests of the signing code (time-stamp POSTs, OCSP GETs), the stand-in for WinINet
// on libcurl. A failure is never an exception: calls return false and leave a text and a
// WinINet-style error code. Blocks on the caller's thread until the reply is read or a time-out
// ends the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class MemBuffer;

// The WinINet error numbers our failures carry (their texts are in the system error table).
namespace ineterr {
constexpr int Timeout = 12002;
constexpr int InternalError = 12004;
constexpr int InvalidUrl = 12005;
constexpr int UnrecognizedScheme = 12006;
constexpr int NameNotResolved = 12007;
constexpr int CannotConnect = 12029;
constexpr int ConnectionAborted = 12030;
constexpr int ConnectionReset = 12031;
constexpr int ClientAuthCertNeeded = 12044;
constexpr int InvalidServerResponse = 12152;
constexpr int SecurityChannelError = 12157;
} // namespace ineterr

// Time-outs of every request, in milliseconds. The environment variables
// RAVENQUILL_HTTP_CONNECT_TIMEOUT_MS and RAVENQUILL_HTTP_TIMEOUT_MS override them (read at each
// request), so that a stalled server can never hang a signing call longer than this.
constexpr long kHttpConnectTimeoutMs = 12000;
constexpr long kHttpTransferTimeoutMs = 60000;
// A reply larger than this is refused: no answer we ask for comes near it.
constexpr size_t kHttpMaxReply = 16u << 20;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // `headers`: header lines, each ending in "\r\n".
    bool post(const std::string& url, std::string_view headers, const void* body, size_t bodyLength,
              MemBuffer& reply);
    bool get(const std::string& url, MemBuffer& reply);
    // True only when the request was sent and the status is 200. The body of any answer (a 404's
    // too) is appended to `reply`, which is not emptied first.
    bool doit(const void* body, size_t bodyLength, MemBuffer& reply, const std::string& url,
              std::string_view headers, const char* verb);
    // Drops the kept connections and clears the texts.
    void close();

    // The last failure: empty text and code 0 after a request that was answered.
    const std::string& errorText() const noexcept { return errorText_; }
    int errorCode() const noexcept { return errorCode_; }
    // HTTP status of the last answer, 0 before one.
    int statusCode() const noexcept { return statusCode_; }
    // The thumbprint of the client certificate this client took from the store when a server asked
    // for one (and presents from then on), empty when none was needed.
    const std::string& clientCertificate() const noexcept { return clientThumbprint_; }

private:
    struct Impl;
    Impl* impl_;
    std::string errorText_;
    int errorCode_ = 0;
    int statusCode_ = 0;
    std::string clientThumbprint_;
};

// The text of a WinINet (or Windows) error code without its line end; empty when there is none.
std::string winInetErrorText(int code);
