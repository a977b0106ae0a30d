// The runtime reads the request from memory and writes the answer through hooks of ours, and it
// never closes the connection itself: a request it gave up on silently is still ours to answer.
#include "server/soap/soapconnection.h"

#include "RavenhostSoapH.h"
#include "server/soap/httprequest.h"
#include "server/soap/xmlscreen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

struct Connection {
    SOAP_SOCKET fd;
    const HttpRequest* request;
    size_t offset = 0;  // over the head, then the body
    SoapClock::time_point deadline;
    int answerMs;
    SoapClock::time_point answerDeadline{};
    size_t sent = 0;
    bool timedOut = false;
};

// The runtime's own ways of closing and shutting down, kept for the listening socket.
int (*runtimeCloseSocket)(soap*, SOAP_SOCKET) = nullptr;
int (*runtimeShutdownSocket)(soap*, SOAP_SOCKET, int) = nullptr;

Connection* connectionOf(soap* context)
{
    return static_cast<Connection*>(context->user);
}

// The checked request, a block at a time. Parsing happens between these calls, so the request's
// deadline bounds the parse too.
size_t receiveFromMemory(soap* context, char* buffer, size_t size)
{
    Connection& c = *connectionOf(context);
    if (SoapClock::now() >= c.deadline) {
        c.timedOut = true;
        return 0;
    }
    const std::string& head = c.request->head;
    const std::string& body = c.request->body;
    const bool inHead = c.offset < head.size();
    const std::string& part = inHead ? head : body;
    const size_t at = inHead ? c.offset : c.offset - head.size();
    if (at >= part.size())
        return 0;
    const size_t n = std::min(size, part.size() - at);
    std::memcpy(buffer, part.data() + at, n);
    c.offset += n;
    return n;
}

// The answer gets a deadline of its own, from its first byte: a client that reads slowly or not at
// all holds the service no longer than one that sends slowly.
int sendAnswer(soap* context, const char* data, size_t size)
{
    Connection& c = *connectionOf(context);
    if (c.sent == 0)
        c.answerDeadline = SoapClock::now() + std::chrono::milliseconds(c.answerMs);
    c.sent += size;
    if (sendBefore(c.fd, data, size, c.answerDeadline))
        return SOAP_OK;
    context->errnum = errno;
    return SOAP_EOF;
}

bool isConnection(soap* context, SOAP_SOCKET fd)
{
    const Connection* c = connectionOf(context);
    return c && c->fd == fd;
}

int closeSocket(soap* context, SOAP_SOCKET fd)
{
    return isConnection(context, fd) ? SOAP_OK : runtimeCloseSocket(context, fd);
}

int shutdownSocket(soap* context, SOAP_SOCKET fd, int how)
{
    return isConnection(context, fd) ? SOAP_OK : runtimeShutdownSocket(context, fd, how);
}

// What the runtime's failure means for the client: the HTTP status and the fault's text.
void unansweredFault(soap* context, const Connection& c, int& status, std::string& reason)
{
    if (c.timedOut) {
        status = 408;
        reason = "The request could not be read in time";
        return;
    }
    if (context->error == SOAP_EOF || context->error == SOAP_OK) {
        status = 400;
        reason = "The request is not a complete SOAP message: its XML ends before it closes";
        return;
    }
    soap_set_fault(context);
    const char** text = soap_faultstring(context);
    reason = text && *text && **text ? *text : "The request could not be understood";
    status = context->error == SOAP_LENGTH ? 413 : 400;
}

} // namespace

void prepareSoapConnections(soap* context)
{
    runtimeCloseSocket = context->fclosesocket;
    runtimeShutdownSocket = context->fshutdownsocket;
    context->fclosesocket = closeSocket;
    context->fshutdownsocket = shutdownSocket;
    context->frecv = receiveFromMemory;
    context->fsend = sendAnswer;
    context->user = nullptr;
}

void serveSoapConnection(soap* context, const SoapRequestLimits& limits)
{
    const SOAP_SOCKET fd = context->socket;
    const auto period = std::chrono::milliseconds(limits.deadlineMs);
    const auto deadline = SoapClock::now() + period;
    HttpRequest request;
    HttpRefusal refusal;
    XmlScreening screening;
    bool answered = false;
    if (!readHttpRequest(fd, deadline, limits.maxBytes, request, refusal)) {
        if (refusal.status != 0) {
            sendSoapFault(fd, refusal.status, refusal.reason, SoapClock::now() + period);
            // The client may still be sending what was refused; a moment to finish before the close.
            drainConnection(fd, std::min(deadline, SoapClock::now() + std::chrono::seconds(1)));
        }
        answered = true;
    } else if (screening = screenXmlBody(request.body, limits.xml, limits.maxBytes); !screening.ok) {
        sendSoapFault(fd, screening.status, screening.reason, SoapClock::now() + period);
        answered = true;
    }
    if (!answered) {
        Connection connection{fd, &request, 0, deadline, limits.deadlineMs};
        context->user = &connection;
        soap_clr_omode(context, SOAP_XML_NOTYPE);
        context->recv_maxlength = request.head.size() + request.body.size() + 1;
        context->maxlevel = static_cast<unsigned>(limits.xml.maxDepth) + 1;
        RavenhostSoap::soap_serve(context);
        if (connection.sent == 0) {
            int status = 400;
            std::string reason;
            unansweredFault(context, connection, status, reason);
            sendSoapFault(fd, status, reason, SoapClock::now() + period);
        }
        context->user = nullptr;
    }
    ::close(fd);
    context->socket = SOAP_INVALID_SOCKET;
}
