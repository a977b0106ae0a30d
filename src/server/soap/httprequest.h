// One HTTP request read whole from a web-service connection before the SOAP runtime sees a byte of
// it. The runtime would read as the client sends, one receive time-out at a time, with no bound on
// the whole request, its size or its compression; here the request has one deadline for all of it,
// a size limit checked before the body is stored, and only plain (identity) bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

using SoapClock = std::chrono::steady_clock;

struct HttpRequest {
    // The request line and the client's headers, with the framing ones (lengths, transfer and
    // content codings, Expect, Connection) replaced by "Content-Length" of the body and
    // "Connection: close": what the runtime reads is exactly what was checked here.
    std::string head;
    // The body, de-chunked.
    std::string body;
};

// Why a request gets no SOAP processing: the HTTP status and a text for the fault. Status 0: the
// client went before it said anything, and nobody is there to answer.
struct HttpRefusal {
    int status = 0;
    std::string reason;
};

// Reads one request from the connected socket `fd` until `deadline`. A body larger than `maxBody`
// bytes is refused (413) before it is stored: a declared length at once, a chunked or unframed body
// as soon as it grows past the limit. A Content-Encoding other than identity, or a transfer coding
// other than chunked, is refused (415, 501) whatever the runtime could decode. False with `refusal`
// filled when the request cannot be served.
bool readHttpRequest(int fd, SoapClock::time_point deadline, size_t maxBody, HttpRequest& request,
                     HttpRefusal& refusal);

// Writes a SOAP 1.1 fault with this HTTP status to the socket, in time before `deadline` or not at
// all. faultcode is SOAP-ENV:Client for a status below 500, else SOAP-ENV:Server.
void sendSoapFault(int fd, int status, std::string_view reason, SoapClock::time_point deadline);

// Reads and drops what the client still sends, until it closes or `deadline`: a connection closed
// with unread bytes is reset, and the client may then lose the answer it was sent.
void drainConnection(int fd, SoapClock::time_point deadline);

// Sends all of `data` before `deadline`; false when the peer went or time ran out.
bool sendBefore(int fd, const char* data, size_t size, SoapClock::time_point deadline);
