// A request's XML looked over in one linear pass before the SOAP runtime parses it. The runtime
// compares each attribute of an element with every earlier one and follows nesting as deep as it
// goes, so a request of modest size could hold the service for minutes: the pass bounds both. It
// also settles the text encoding, which the runtime would guess at: bytes that are not UTF-8
// (overlong forms that would read as "/" or "..", stray Latin-1) become U+FFFD, and a NUL
// character, which would silently end a string, becomes kNulMark so the operation can refuse it.
#pragma once

#include "server/limits.h"

#include <cstddef>
#include <string>
#include <string_view>

// A NUL character of the request as it reaches the operations: U+FFFF, a noncharacter that a
// request cannot otherwise carry (the pass turns a literal one into U+FFFD).
inline constexpr std::string_view kNulMark = "\xEF\xBF\xBF";

struct XmlScreening {
    bool ok = true;
    int status = 0;      // the HTTP status of the refusal
    std::string reason;  // why, for the fault
};

// Checks `body` against the limits and rewrites its text as above, in place. A body that would grow
// past `maxBytes` by the rewriting is refused (413); a document type declaration is refused, since
// the runtime cannot honour one.
XmlScreening screenXmlBody(std::string& body, const XmlLimits& limits, size_t maxBytes);
