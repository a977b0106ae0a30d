#include "pagereel/links/linksdocument.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

namespace {

const xmlChar* xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Keeps what XML 1.0 can hold: tab, line feed, carriage return and characters from U+0020 on,
// as well-formed UTF-8; anything else goes.
std::string xmlSafe(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < length; ++k)
            ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (length == 1)
            ok = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
        if (length == 3 && ok) {
            // U+FFFE, U+FFFF and the surrogate range are not characters.
            unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            ok = cp >= 0x800 && !(cp >= 0xD800 && cp < 0xE000) && cp != 0xFFFE && cp != 0xFFFF;
        }
        if (ok)
            out.append(text, i, length);
        i += ok ? length : 1;
    }
    return out;
}

// An empty text is no child at all, so the element is written as an empty one ("<name/>").
const xmlChar* content(const std::string& text) { return text.empty() ? nullptr : xml(text.c_str()); }

} // namespace

LinksDocument::LinksDocument()
{
    doc_ = xmlNewDoc(xml("1.0"));
    if (!doc_)
        return;
    xmlNodePtr root = xmlNewDocNode(doc_, nullptr, xml("xml"), nullptr);
    if (!root) {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
        return;
    }
    xmlDocSetRootElement(doc_, root);
}

LinksDocument::~LinksDocument()
{
    if (doc_)
        xmlFreeDoc(doc_);
}

void LinksDocument::addLinkElement(const std::string& href, const std::string& name, uint32_t colour, bool internal)
{
    if (!doc_)
        return;
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    xmlNodePtr link = xmlNewDocNode(doc_, nullptr, xml("link"), nullptr);
    xmlNodePtr url = xmlNewTextChild(link, nullptr, xml("url"), content(xmlSafe(href)));
    if (internal)
        xmlSetProp(url, xml("internal"), xml("true"));
    xmlNewTextChild(link, nullptr, xml("name"), content(xmlSafe(name)));
    // The counter as the printer side reads it back: a signed decimal.
    xmlNewTextChild(link, nullptr, xml("id"), xml(std::to_string(static_cast<int32_t>(colour)).c_str()));
    xmlAddChild(root, xmlNewDocText(doc_, xml("\n")));
    xmlAddChild(root, link);
    ++count_;
}

std::string LinksDocument::getBookmarkString() const
{
    if (!doc_)
        return {};
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return {};
    std::string text;
    if (xmlNodeDump(buffer, doc_, xmlDocGetRootElement(doc_), 0, 0) >= 0)
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return text;
}

bool LinksDocument::save(const std::string& path) const
{
    return doc_ && xmlSaveFileEnc(path.c_str(), doc_, "UTF-8") >= 0;
}
