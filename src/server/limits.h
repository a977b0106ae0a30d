// The limits Ravenhost holds its callers' input to, with their defaults: the command line's and the
// web service's. Each request of the web service carries its own copy of SoapRequestLimits; nothing
// here is process-wide mutable state.
#pragma once

#include <cstddef>

// The longest log path, in UTF-16 units (a Windows path buffer less its NUL): the command line's
// "/logpath", the machine-wide "logPath" the web service reads, and the daily log's whole file name.
inline constexpr size_t kMaxLogPathLength = 259;

// A web-service request's XML, looked over before the SOAP runtime parses it.
struct XmlLimits {
    size_t maxAttributes = 128;  // on one element, namespace declarations included
    size_t maxDepth = 64;        // elements open at once; a SOAP request needs a handful
};

// One web-service request, read whole before it is parsed.
struct SoapRequestLimits {
    // The request line and headers together; more is no SOAP client's.
    static constexpr size_t kMaxHead = 64 * 1024;
    // A chunk-size line or a trailer line.
    static constexpr size_t kMaxLine = 4096;
    // The request's size when the machine-wide "WebServiceMaxRequest" is unset or 0.
    static constexpr size_t kDefaultMaxBytes = 64 * 1024 * 1024;

    // Receiving and parsing a request, and separately sending its answer, each end by then.
    int deadlineMs = 60000;
    size_t maxBytes = kDefaultMaxBytes;
    XmlLimits xml;
};
