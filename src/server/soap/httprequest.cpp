// Reading one HTTP request whole, within its deadline and size limit.
#include "server/soap/httprequest.h"

#include "server/limits.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

namespace {

// Size of each stack block one recv fills; receiveMore, the until-close body loop and
// drainConnection all read in blocks of this size.
constexpr size_t kReceiveBlock = 64 * 1024;
// Upper bound on what readBody reserves up front for a declared Content-Length, however large the
// declared value is.
constexpr size_t kReserveAhead = 1024 * 1024;

enum class Received { Data, Closed, TimedOut, Failed };

// Returns 0 only when the deadline has passed. Otherwise it rounds up, so 2.3 ms left gives 3 and
// a sub-millisecond remainder is not taken for expiry. It caps at 1,000,000 so the value fits
// poll's int.
int millisecondsLeft(SoapClock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SoapClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Waits with poll for at most the time left, then reads without blocking. It loops on EINTR, on
// poll's own time-out (the next pass sees 0 ms left and reports TimedOut) and on readiness that
// turns out to be EAGAIN. got is set only for Data.
Received receiveSome(int fd, SoapClock::time_point deadline, char* buffer, size_t size, size_t& got)
{
    for (;;) {
        const int ms = millisecondsLeft(deadline);
        if (ms == 0)
            return Received::TimedOut;
        pollfd watch{fd, POLLIN, 0};
        const int rc = poll(&watch, 1, ms);
        if (rc < 0 && errno != EINTR)
            return Received::Failed;
        if (rc <= 0)
            continue;
        // MSG_DONTWAIT keeps a readiness that has vanished from blocking this thread past the
        // deadline.
        const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Received::Data;
        }
        if (n == 0)
            return Received::Closed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return Received::Failed;
    }
}

// ASCII case folding: the sizes must match first, and each char goes through unsigned char because
// tolower is undefined for negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends, and also a trailing carriage return, so a line split on LF
// alone still compares cleanly.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The comma-separated codings of a header value.
std::vector<std::string_view> codings(std::string_view value)
{
    // Empty pieces are dropped: "gzip, , chunked" gives {"gzip", "chunked"}, and an empty value
    // gives an empty list. The loop ends because the last piece sets start to size plus one.
    std::vector<std::string_view> list;
    size_t start = 0;
    while (start <= value.size()) {
        const size_t end = std::min(value.find(',', start), value.size());
        if (const std::string_view one = trimmed(value.substr(start, end - start)); !one.empty())
            list.push_back(one);
        start = end + 1;
    }
    return list;
}

// Reason phrases for the statuses this file refuses with; any other status is sent with the 500
// phrase.
const char* statusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Internal Server Error";
    }
}

// Escapes only what could close or open markup inside the faultstring element's content; quotes
// need no escape there.
std::string xmlEscaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// Reads the request from the socket through a buffer of what has arrived and is not used yet.
class RequestReader {
public:
    RequestReader(int fd, SoapClock::time_point deadline, size_t maxBody, HttpRefusal& refusal)
        : fd_(fd), deadline_(deadline), maxBody_(maxBody), refusal_(refusal)
    {
    }

    // The order is fixed: head, then headers, then body, since parsing decides the framing
    // readBody uses. The head is rebuilt from the request line, the kept headers, a Content-Length
    // equal to the body actually read and Connection: close. A chunked or until-close request
    // therefore goes on framed by length, with no Transfer-Encoding, Content-Encoding, Expect or
    // hop-by-hop header left.
    bool read(HttpRequest& request)
    {
        std::string head;
        if (!readHead(head))
            return false;
        std::string requestLine;
        std::string kept;
        if (!parseHead(head, requestLine, kept))
            return false;
        if (!readBody(request.body))
            return false;
        request.head = requestLine + "\r\n" + kept + "Content-Length: " + std::to_string(request.body.size())
                       + "\r\nConnection: close\r\n\r\n";
        return true;
    }

private:
    // Records the status and reason and returns false, so callers can end with return refuse(...).
    // Socket failures record status 0 with no reason.
    bool refuse(int status, std::string reason)
    {
        refusal_.status = status;
        refusal_.reason = std::move(reason);
        return false;
    }

    // More bytes into pending_; false (with the refusal) when none come.
    bool receiveMore(const char* whatEnds)
    {
        char block[kReceiveBlock];
        size_t got = 0;
        // A failed receive falls out of the switch to the reasonless refusal below.
        switch (receiveSome(fd_, deadline_, block, sizeof block, got)) {
        case Received::Data:
            pending_.append(block, got);
            return true;
        case Received::TimedOut:
            return refuse(408, std::string("The request was not complete in time: ") + whatEnds + " did not arrive");
        case Received::Closed:
            return refuse(400, std::string("The connection ended before ") + whatEnds);
        case Received::Failed:
            break;
        }
        return refuse(0, "");
    }

    // Takes whichever ends first, CRLFCRLF or a bare LFLF. For "GET / HTTP/1.1\n\nxyz" the head is
    // "GET / HTTP/1.1", and "xyz" stays pending as the start of the body. The size is checked
    // before each receive, so at most kMaxHead plus one block is ever buffered.
    bool readHead(std::string& head)
    {
        for (;;) {
            size_t end = pending_.find("\r\n\r\n");
            size_t skip = 4;
            if (const size_t bare = pending_.find("\n\n"); bare != std::string::npos && bare < end)
                end = bare, skip = 2;
            if (end != std::string::npos) {
                head = pending_.substr(0, end);
                pending_.erase(0, end + skip);
                return true;
            }
            if (pending_.size() > SoapRequestLimits::kMaxHead)
                return refuse(431, "The request's headers are too large");
            // Taken before the receive, so a connection that closes before its first byte can be
            // told apart from one that closes mid-head.
            const bool nothingYet = pending_.empty();
            if (!receiveMore("the end of the headers")) {
                // A client that connected and went without a word is owed nothing.
                if (nothingYet && refusal_.status == 400)
                    refusal_.status = 0;
                return false;
            }
        }
    }

    // Splits the head on LF and drops each CR. The request line needs a space, then " HTTP/" after
    // it, and the method is the text before that first space. A header line starting with a space
    // or tab (folding) or lacking a name is refused.
    bool parseHead(const std::string& head, std::string& requestLine, std::string& kept)
    {
        size_t start = 0;
        bool first = true;
        bool chunked = false;
        bool continueExpected = false;
        bool lengthGiven = false;
        unsigned long long length = 0;
        while (start <= head.size()) {
            size_t end = std::min(head.find('\n', start), head.size());
            std::string_view line(head.data() + start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (first) {
                first = false;
                requestLine = line;
                const size_t space = line.find(' ');
                const size_t version = line.rfind(" HTTP/");
                if (space == std::string_view::npos || version == std::string_view::npos || version <= space)
                    return refuse(400, "The request line is not HTTP");
                method_ = line.substr(0, space);
                continue;
            }
            if (line.empty())
                continue;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
                return refuse(400, "A request header is malformed");
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trimmed(line.substr(colon + 1));
            // Any coding but identity is refused with 415; an identity-only header is accepted and
            // not passed on.
            if (equalsIgnoringCase(name, "Content-Encoding")) {
                for (const std::string_view coding : codings(value))
                    if (!equalsIgnoringCase(coding, "identity"))
                        return refuse(415, "Compressed requests are not accepted (Content-Encoding: "
                                               + std::string(coding) + ")");
            } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                // chunked sets the framing. Compression codings get 415 and any other coding 501:
                // "gzip, chunked" stops at gzip with 415.
                for (const std::string_view coding : codings(value)) {
                    if (equalsIgnoringCase(coding, "chunked"))
                        chunked = true;
                    else if (!equalsIgnoringCase(coding, "identity"))
                        return refuse(equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "deflate")
                                              || equalsIgnoringCase(coding, "compress")
                                          ? 415
                                          : 501,
                                      "Transfer-Encoding " + std::string(coding) + " is not accepted");
                }
            } else if (equalsIgnoringCase(name, "Content-Length")) {
                // Only plain digits that fit 64 bits pass: a sign, an empty value, an overflow or
                // "12, 12" is refused. Repeats are accepted only when they equal the first.
                unsigned long long value64 = 0;
                const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), value64);
                if (ec != std::errc() || ptr != value.data() + value.size() || (lengthGiven && value64 != length))
                    return refuse(400, "The request's Content-Length is not valid");
                lengthGiven = true;
                length = value64;
            } else if (equalsIgnoringCase(name, "Expect")) {
                // The last Expect header decides.
                continueExpected = equalsIgnoringCase(value, "100-continue");
            } else if (!equalsIgnoringCase(name, "Connection") && !equalsIgnoringCase(name, "Keep-Alive")
                       && !equalsIgnoringCase(name, "TE") && !equalsIgnoringCase(name, "Trailer")
                       && !equalsIgnoringCase(name, "Upgrade")) {
                kept.append(line).append("\r\n");
            }
        }
        // Chunked wins over a Content-Length. With neither, only POST, PUT and PATCH read a body
        // until the client closes; other methods have none.
        if (chunked)
            framing_ = Framing::Chunked;
        else if (lengthGiven)
            framing_ = Framing::Length;
        else
            framing_ = method_ == "POST" || method_ == "PUT" || method_ == "PATCH" ? Framing::UntilClose
                                                                                   : Framing::None;
        // A declared length over the limit is refused before any byte of the body is read.
        if (framing_ == Framing::Length && length > maxBody_)
            return refuse(413, tooLarge());
        // length_ is read only under Length framing, where it has just been checked against
        // maxBody_, so the cast cannot truncate.
        length_ = static_cast<size_t>(length);
        // The interim 100 Continue goes out only when a body will be read, and before any body is
        // read; a failed send ends the request without a reason.
        if (continueExpected && framing_ != Framing::None) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!sendBefore(fd_, kContinue, sizeof kContinue - 1, deadline_))
                return refuse(0, "");
        }
        return true;
    }

    std::string tooLarge() const
    {
        return "The request is larger than the web service accepts (" + std::to_string(maxBody_) + " bytes)";
    }

    // Moves up to `count` bytes of what has arrived to the body, receiving more as needed.
    bool take(std::string& body, size_t count, const char* whatEnds)
    {
        // Appends exactly count bytes; anything received past them stays pending for the next
        // chunk line.
        while (count > 0) {
            if (pending_.empty() && !receiveMore(whatEnds))
                return false;
            const size_t n = std::min(count, pending_.size());
            body.append(pending_, 0, n);
            pending_.erase(0, n);
            count -= n;
        }
        return true;
    }

    // A line ends at LF with any CR dropped. The length check comes after a failed search, so a
    // line is refused once more than kMaxLine bytes are pending with no LF among them.
    bool readLine(std::string& line)
    {
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            if (pending_.size() > SoapRequestLimits::kMaxLine)
                return refuse(400, "A chunk of the request is malformed");
            if (!receiveMore("the end of the body"))
                return false;
        }
    }

    bool readBody(std::string& body)
    {
        switch (framing_) {
        case Framing::None:
            return true;
        case Framing::Length:
            // What the client declares is reserved only up to a first block: a client that names
            // the size limit and sends nothing holds no more than that.
            body.reserve(std::min(length_, kReserveAhead));
            return take(body, length_, "the end of the body");
        case Framing::UntilClose:
            for (;;) {
                // The size is checked after every merge, so a body is refused once it passes
                // maxBody_. On a close the last block has already been merged and checked.
                body += pending_;
                pending_.clear();
                if (body.size() > maxBody_)
                    return refuse(413, tooLarge());
                char block[kReceiveBlock];
                size_t got = 0;
                const Received r = receiveSome(fd_, deadline_, block, sizeof block, got);
                if (r == Received::Closed)
                    return true;
                if (r == Received::TimedOut)
                    return refuse(408, "The request was not complete in time: its body has no length and did not end");
                if (r == Received::Failed)
                    return refuse(0, "");
                pending_.assign(block, got);
            }
        case Framing::Chunked:
            return readChunks(body);
        }
        return true;
    }

    // Each chunk is a hex size, optionally followed by ;extensions, which are ignored, then that
    // many bytes and an empty line. "5;x=1\r\nhello\r\n0\r\n\r\n" gives "hello". from_chars
    // rejects a "0x" prefix.
    bool readChunks(std::string& body)
    {
        std::string line;
        for (;;) {
            if (!readLine(line))
                return false;
            const std::string_view sizeText = trimmed(std::string_view(line).substr(0, line.find(';')));
            unsigned long long size = 0;
            const auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
            if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size())
                return refuse(400, "A chunk of the request is malformed");
            if (size == 0)
                break;
            // The subtraction cannot wrap: with maxBody_ 100 and 90 bytes read, a chunk over 10 is
            // refused.
            if (size > maxBody_ - std::min(maxBody_, body.size()))
                return refuse(413, tooLarge());
            if (!take(body, static_cast<size_t>(size), "the end of a chunk") || !readLine(line))
                return false;
            if (!line.empty())
                return refuse(400, "A chunk of the request is malformed");
        }
        // Trailer fields, up to the empty line; they are not passed on.
        for (size_t lines = 0;; ++lines) {
            if (!readLine(line))
                return false;
            if (line.empty())
                return true;
            if (lines > 100)
                return refuse(431, "The request's trailer is too large");
        }
    }

    enum class Framing { None, Length, Chunked, UntilClose };

    int fd_;
    SoapClock::time_point deadline_;
    size_t maxBody_;
    HttpRefusal& refusal_;
    // Bytes received but not yet consumed; they carry over from the head to the body and between
    // chunks.
    std::string pending_;
    std::string method_;
    Framing framing_ = Framing::None;
    size_t length_ = 0;
};

} // namespace

// One reader per request: anything received past the end of the request stays in the reader and is
// discarded with it.
bool readHttpRequest(int fd, SoapClock::time_point deadline, size_t maxBody, HttpRequest& request,
                     HttpRefusal& refusal)
{
    return RequestReader(fd, deadline, maxBody, refusal).read(request);
}

// Loops until every byte is sent, advancing past partial sends. MSG_NOSIGNAL turns a closed peer
// into an error rather than SIGPIPE. Returns false at the deadline or on a send error.
bool sendBefore(int fd, const char* data, size_t size, SoapClock::time_point deadline)
{
    while (size > 0) {
        const int ms = millisecondsLeft(deadline);
        if (ms == 0)
            return false;
        pollfd watch{fd, POLLOUT, 0};
        const int rc = poll(&watch, 1, ms);
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc <= 0)
            continue;
        const ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void sendSoapFault(int fd, int status, std::string_view reason, SoapClock::time_point deadline)
{
    // Statuses below 500 get a Client fault code, the others a Server one; the reason is escaped
    // into the faultstring.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
        "<SOAP-ENV:Fault><faultcode>"
        + std::string(status < 500 ? "SOAP-ENV:Client" : "SOAP-ENV:Server") + "</faultcode><faultstring>"
        + xmlEscaped(reason) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status)
                             + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: "
                             + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string answer = head + body;
    sendBefore(fd, answer.data(), answer.size(), deadline);
}

// Shuts down the sending side so the client sees the answer end, then reads and discards until
// close, error or deadline. Closing with unread input could reset the connection and lose the
// answer before the client reads it.
void drainConnection(int fd, SoapClock::time_point deadline)
{
    shutdown(fd, SHUT_WR);
    char block[kReceiveBlock];
    size_t got = 0;
    while (receiveSome(fd, deadline, block, sizeof block, got) == Received::Data) {
    }
}
