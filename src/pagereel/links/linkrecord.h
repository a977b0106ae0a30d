// A link target taken apart the way the printer side's links list needs it: scheme, host, port,
// path and the rest, and the two decisions made from it - whether a link points into the page
// itself, and how it reads relative to the page's folder.
#pragma once

#include <string>
#include <string_view>

struct LinkRecord {
    std::string scheme; // lower case
    std::string hostName;
    std::string userName;
    std::string password;
    std::string urlPath;
    std::string extraInfo; // the query and the fragment, with their "?" or "#"
    int port = 0;          // the scheme's own port when none is written

    // False for text that is not an absolute URL ("scheme:..."), which is then left as it is.
    bool crack(std::string_view url);
};

// The page's address up to its first "#".
std::string pageBase(std::string_view pageUrl);

// A link into the page itself: the page has an address, the link begins with it (up to the
// page's "#") and carries a fragment.
bool isInternalLink(std::string_view pageUrl, std::string_view href);

// The link as recorded when links to the page's own site are wanted relative: a link with the
// page's scheme, host (exactly) and port whose folder is the page's folder or lies below it
// becomes the path below the page's folder plus its query and fragment. Anything else - another
// site, a folder beside the page's that merely starts with the same letters ("/docs2" beside
// "/docs"), a folder above it - keeps its full address.
std::string relativeHref(std::string_view pageUrl, std::string_view href);
