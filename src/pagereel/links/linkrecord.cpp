/*
 * Takes a URL apart and uses the pieces to decide how a link is recorded for the printer side.
 * crack fills a LinkRecord from one URL. isInternalLink compares raw text against pageBase.
 * relativeHref cracks both the page and the link, compares scheme, port and host, and then the
 * folders that folderOf cuts from each path. No state is kept between calls.
 */
#include "pagereel/links/linkrecord.h"

#include <cctype>

namespace {

// Schemes not listed get 0, so two such links still compare equal on port in relativeHref.
int defaultPort(const std::string& scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    if (scheme == "ftp")
        return 21;
    return 0;
}

// The folder part of a path: before its last "/" or "\"; empty when there is none or it is the
// first character.
std::string_view folderOf(std::string_view path)
{
    // For example, "/docs/a.html" gives "/docs", but "/a.html" gives an empty folder because its
    // slash is at 0.
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos || slash == 0)
        return {};
    return path.substr(0, slash);
}

} // namespace

bool LinkRecord::crack(std::string_view url)
{
    *this = LinkRecord();
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(colon + 1);
    // The query and fragment are split off first, so a "/", "@" or ":" inside them is never read
    // as part of the authority or path.
    size_t extra = rest.find_first_of("?#");
    if (extra != std::string_view::npos) {
        extraInfo = std::string(rest.substr(extra));
        rest = rest.substr(0, extra);
    }
    port = defaultPort(scheme);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/\\");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            size_t split = user.find(':');
            userName = std::string(user.substr(0, split));
            if (split != std::string_view::npos)
                password = std::string(user.substr(split + 1));
            authority.remove_prefix(at + 1);
        }
        size_t portColon = authority.rfind(':');
        // A colon inside brackets belongs to an IPv6 host: "[::1]:8080" gives port 8080, while
        // "[::1]" keeps the default port.
        size_t bracket = authority.rfind(']');
        if (portColon != std::string_view::npos && (bracket == std::string_view::npos || bracket < portColon)) {
            std::string_view digits = authority.substr(portColon + 1);
            if (!digits.empty()) {
                int value = 0;
                for (char c : digits) {
                    // Checking before each multiply keeps the value at or below 655359, so it
                    // cannot overflow int.
                    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535)
                        return false;
                    value = value * 10 + (c - '0');
                }
                if (value > 65535)
                    return false;
                port = value;
            }
            authority = authority.substr(0, portColon);
        }
        hostName = std::string(authority);
    }
    urlPath = std::string(rest);
    return true;
}

std::string pageBase(std::string_view pageUrl)
{
    return std::string(pageUrl.substr(0, pageUrl.find('#')));
}

bool isInternalLink(std::string_view pageUrl, std::string_view href)
{
    std::string base = pageBase(pageUrl);
    return !base.empty() && href.substr(0, base.size()) == base && href.find('#') != std::string_view::npos;
}

std::string relativeHref(std::string_view pageUrl, std::string_view href)
{
    LinkRecord page;
    LinkRecord link;
    if (pageBase(pageUrl).empty() || !page.crack(pageUrl) || !link.crack(href))
        return std::string(href);
    if (page.scheme != link.scheme || page.port != link.port || page.hostName != link.hostName)
        return std::string(href);
    std::string_view pageFolder = folderOf(page.urlPath);
    std::string_view linkFolder = folderOf(link.urlPath);
    // Below the page's folder means the folder itself or one of its subfolders: the prefix must
    // end at a separator.
    if (linkFolder.substr(0, pageFolder.size()) != pageFolder)
        return std::string(href);
    if (linkFolder.size() > pageFolder.size() && linkFolder[pageFolder.size()] != '/' &&
        linkFolder[pageFolder.size()] != '\\')
        return std::string(href);
    if (link.urlPath.size() <= pageFolder.size())
        return std::string(href); // no path at all ("http://host")
    return link.urlPath.substr(pageFolder.size() + 1) + link.extraInfo;
}
