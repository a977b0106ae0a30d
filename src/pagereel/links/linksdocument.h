// The links list handed to the printer side: an XML document whose root `xml` holds one `link`
// (`url` with `internal`="true" for a link into the page, `name`, `id` = the link's colour) per
// marked anchor, each after a line feed.
#pragma once

#include <cstdint>
#include <string>

struct _xmlDoc;

class LinksDocument {
public:
    LinksDocument();
    ~LinksDocument();
    LinksDocument(const LinksDocument&) = delete;
    LinksDocument& operator=(const LinksDocument&) = delete;

    // False when the document could not be made (nothing is collected then).
    bool valid() const noexcept { return doc_ != nullptr; }
    int count() const noexcept { return count_; }

    // Text from a page goes in as UTF-8; characters XML cannot carry (control characters, broken
    // sequences) are dropped, so the list always parses.
    void addLinkElement(const std::string& href, const std::string& name, uint32_t colour, bool internal);
    // The document as text, without an XML declaration.
    std::string getBookmarkString() const;
    // Writes the document (with its declaration) to a file.
    bool save(const std::string& path) const;

    // The names the printer side reads.
    static constexpr const char16_t* xmlValueName = u"LinksXml";
    static constexpr const char16_t* fileValueName = u"LinksFilename";
    static constexpr const char* fileName = "links.xml";

private:
    _xmlDoc* doc_ = nullptr;
    int count_ = 0;
};
