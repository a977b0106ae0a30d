/*
 * Builds the XMP packet text from the /Info values and the invoice data, and stores it in the
 * catalog's /Metadata stream. updateXmpMetadata gathers the /Info strings and turns their PDF
 * dates into ISO texts. It then has buildXmpPacket assemble the packet, which appends
 * buildInvoiceXmpSchema and, through it, the extension schema. The stream's bytes are replaced
 * only when they differ from the new packet. Values taken from the document pass through
 * xmlEscape, while the fixed texts of the schema tables are written as they stand, and a new
 * stream is created only for a document whose invoice has a conformance level.
 */
#include "pdflib/doc/xmp.h"

#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/read/pdfmem.h"

#include <memory>
#include <string>

namespace {

// The source stem given to each Ex thrown in this file.
constexpr const char* kSrc = "pdf";

// One of the two invoice flavours: its namespace, prefix and the texts of its extension schema.
struct InvoiceSchema {
    std::u16string_view prefix;
    std::u16string_view namespaceUri;
    std::u16string_view schemaName;
    std::u16string_view conformanceDescription;
    // Factur-X declares the field and type schemas too.
    bool declaresFieldAndType;
};

// Chosen by buildInvoiceXmpSchema when the invoice has a version; kZugferd is chosen otherwise.
constexpr InvoiceSchema kFacturX = {
    u"fx", u"urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#", u"Factur-x PDFA Extension Schema",
    u"The conformance level of the ZUGFeRD data", true};
constexpr InvoiceSchema kZugferd = {
    u"zf", u"urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#", u"ZUGFeRD PDFA Extension Schema",
    u"The conformance level of the embedded ZUGFeRD data", false};

void indent(std::u16string& out, int depth)
{
    // Four spaces per level, so depth 3 gives twelve spaces; the indentation is layout only.
    out.append(static_cast<size_t>(depth) * 4, u' ');
}

// "<tag>text</tag>" on a line of its own; the text is fixed (needs no escaping).
void element(std::u16string& out, int depth, std::u16string_view tag, std::u16string_view text)
{
    indent(out, depth);
    out.append(u"<").append(tag).append(u">").append(text).append(u"</").append(tag).append(u">\n");
}

// Like element, but the text is already complete, such as an opening or closing tag.
void line(std::u16string& out, int depth, std::u16string_view text)
{
    indent(out, depth);
    out.append(text).append(u"\n");
}

// The PDF/A extension schema (ISO 19005-1 6.7.8) that declares the invoice's four properties, so that
// a PDF/A validator accepts them.
void appendExtensionSchema(std::u16string& out, const InvoiceSchema& schema)
{
    // The opening tag is left without its ">" so that the two Factur-X namespaces can still be
    // added as attributes.
    out += u"\n<rdf:Description rdf:about=\"\"\n"
           u"    xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
           u"    xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
           u"    xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\"";
    if (schema.declaresFieldAndType)
        out += u"\n    xmlns:pdfaField=\"http://www.aiim.org/pdfa/ns/field#\""
               u"\n    xmlns:pdfaType=\"http://www.aiim.org/pdfa/ns/type#\"";
    out += u">\n";
    line(out, 1, u"<pdfaExtension:schemas>");
    line(out, 2, u"<rdf:Bag>");
    line(out, 3, u"<rdf:li rdf:parseType=\"Resource\">");
    element(out, 4, u"pdfaSchema:schema", schema.schemaName);
    element(out, 4, u"pdfaSchema:namespaceURI", schema.namespaceUri);
    element(out, 4, u"pdfaSchema:prefix", schema.prefix);
    line(out, 4, u"<pdfaSchema:property>");
    line(out, 5, u"<rdf:Seq>");
    // The four declared properties, each as a name and a description; only the conformance level's
    // description differs between the two flavours. Each one becomes one rdf:li of value type Text
    // and category external.
    const std::u16string_view properties[4][2] = {
        {u"DocumentFileName", u"name of the embedded XML invoice file"},
        {u"DocumentType", u"INVOICE"},
        {u"Version", u"The actual version of the ZUGFeRD XML schema"},
        {u"ConformanceLevel", schema.conformanceDescription},
    };
    for (const auto& property : properties) {
        line(out, 6, u"<rdf:li rdf:parseType=\"Resource\">");
        element(out, 7, u"pdfaProperty:name", property[0]);
        element(out, 7, u"pdfaProperty:valueType", u"Text");
        element(out, 7, u"pdfaProperty:category", u"external");
        element(out, 7, u"pdfaProperty:description", property[1]);
        line(out, 6, u"</rdf:li>");
    }
    line(out, 5, u"</rdf:Seq>");
    line(out, 4, u"</pdfaSchema:property>");
    line(out, 3, u"</rdf:li>");
    line(out, 2, u"</rdf:Bag>");
    line(out, 1, u"</pdfaExtension:schemas>");
    out += u"</rdf:Description>\n";
}

// "<p:tag>escaped value</p:tag>\n" for an invoice property.
void property(std::u16string& out, std::u16string_view prefix, std::u16string_view tag, std::u16string_view value)
{
    // Only the value is escaped; the prefix and tag are fixed names from this file.
    out.append(u"<").append(prefix).append(u":").append(tag).append(u">");
    out.append(xmlEscape(value));
    out.append(u"</").append(prefix).append(u":").append(tag).append(u">\n");
}

// name='escaped value' and a line feed: an attribute of an rdf:Description.
void attribute(std::u16string& out, std::u16string_view name, std::u16string_view value)
{
    // The value is quoted with apostrophes, and xmlEscape turns each apostrophe in it into &apos;,
    // so the value cannot close the attribute early.
    out.append(name).append(u"='").append(xmlEscape(value)).append(u"'\n");
}

// UTF-16 high surrogates are D800 to DBFF and low ones DC00 to DFFF; a pair is a high one followed
// by a low one.
bool isHighSurrogate(char16_t c) noexcept
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c) noexcept
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// An /Info date as the packet writes it; empty (the packet then writes the current time) when the
// text is no date.
std::u16string isoFromPdfDate(const std::u16string& text)
{
    // An unparsable text gives an empty result, which buildXmpPacket replaces with the current
    // time.
    const auto t = PdfDate(text).parse();
    return t ? formatIsoDate(*t) : std::u16string();
}

} // namespace

std::u16string xmlEscape(std::u16string_view text)
{
    std::u16string out;
    // The input length is a lower bound on the output, since each entity only lengthens it.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        switch (c) {
        // Each "continue" moves on to the next character of the for loop, so none of these
        // characters reaches the checks below.
        case u'&': out += u"&amp;"; continue;
        case u'<': out += u"&lt;"; continue;
        case u'>': out += u"&gt;"; continue;
        case u'"': out += u"&quot;"; continue;
        case u'\'': out += u"&apos;"; continue;
        case u'\t': out += u"&#x9;"; continue;
        case u'\n': out += u"&#xa;"; continue;
        case u'\r': out += u"&#xd;"; continue;
        default: break;
        }
        // XML 1.0 (2.2 Char) has no place for these, not even as character references.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
            continue;
        // A valid pair is copied whole and i moves past its low half. In D83D followed by "x", the
        // lone D83D becomes U+FFFD and the "x" is handled on the next pass.
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            out += c;
            out += text[++i];
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            out += u'\uFFFD';
        } else {
            out += c;
        }
    }
    return out;
}

std::u16string buildInvoiceXmpSchema(const Pdf::InvoiceData& invoice)
{
    // Without a conformance level the packet gets neither the invoice description nor the
    // extension schema.
    if (invoice.conformanceLevel.empty())
        return {};
    // The version alone decides the flavour: non-empty selects Factur-X.
    const bool facturX = !invoice.version.empty();
    const InvoiceSchema& schema = facturX ? kFacturX : kZugferd;
    std::u16string out;
    // The namespace is declared on the element itself, in double quotes, from the fixed table.
    out.append(u"\n<rdf:Description xmlns:").append(schema.prefix).append(u"=\"").append(schema.namespaceUri);
    out.append(u"\" rdf:about=\"\">\n");
    property(out, schema.prefix, u"ConformanceLevel", invoice.conformanceLevel);
    // The packet names the file the document holds. An invoice recorded without its file's name is
    // a ZUGFeRD 1.0 file attached as an ordinary one, under the name that format fixes; its version
    // is fixed too.
    const std::u16string_view fileName =
        invoice.fileName.empty() && !facturX ? std::u16string_view(u"ZUGFeRD-invoice.xml") : invoice.fileName;
    property(out, schema.prefix, u"DocumentFileName", fileName);
    property(out, schema.prefix, u"DocumentType", u"INVOICE");
    // ZUGFeRD always writes "1.0", since an empty version is what selected it.
    property(out, schema.prefix, u"Version", facturX ? invoice.version : u"1.0");
    out += u"</rdf:Description>\n";
    // The extension schema follows as a sibling rdf:Description, after the invoice's one is
    // closed.
    appendExtensionSchema(out, schema);
    return out;
}

std::u16string buildXmpPacket(const XmpInfo& info, const Pdf::InvoiceData& invoice)
{
    // Only rdf and iX are declared on the root. Each other namespace (pdf, xap, dc, pdfaid, xapMM)
    // is declared on the Description that uses it.
    std::u16string out = u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                         u"<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
                         u"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'"
                         u" xmlns:iX='http://ns.adobe.com/iX/1.0/'>\n";

    // The pdf Description is written only when the producer or the keywords have text.
    if (!info.producer.empty() || !info.keywords.empty()) {
        out += u"<rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'\n";
        if (!info.producer.empty())
            attribute(out, u"pdf:Producer", info.producer);
        if (!info.keywords.empty())
            attribute(out, u"pdf:Keywords", info.keywords);
        out += u"/>\n";
    }

    // The xap Description is always written, because both dates always get a value.
    out += u"<rdf:Description rdf:about='' xmlns:xap='http://ns.adobe.com/xap/1.0/'\n";
    if (!info.creator.empty())
        attribute(out, u"xap:CreatorTool", info.creator);
    // The time is read once and only when a date is missing, so two missing dates get the same
    // timestamp.
    const std::u16string now = info.modificationDate.empty() || info.creationDate.empty()
                                   ? formatIsoDate(currentTime())
                                   : std::u16string();
    attribute(out, u"xap:ModifyDate", info.modificationDate.empty() ? now : info.modificationDate);
    attribute(out, u"xap:CreateDate", info.creationDate.empty() ? now : info.creationDate);
    out += u"/>\n";

    // Title and subject are written as rdf:Alt items with the x-default language, and the author
    // as a one-entry rdf:Seq.
    if (!info.title.empty() || !info.author.empty() || !info.subject.empty()) {
        out += u"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n";
        if (!info.title.empty())
            out.append(u"<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>")
                .append(xmlEscape(info.title))
                .append(u"</rdf:li></rdf:Alt></dc:title>\n");
        if (!info.author.empty())
            out.append(u"<dc:creator><rdf:Seq><rdf:li>")
                .append(xmlEscape(info.author))
                .append(u"</rdf:li></rdf:Seq></dc:creator>\n");
        if (!info.subject.empty())
            out.append(u"<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>")
                .append(xmlEscape(info.subject))
                .append(u"</rdf:li></rdf:Alt></dc:description>\n");
        out += u"</rdf:Description>\n";
    }

    // A non-zero part is written in decimal, so part 3 gives pdfaid:part='3'; the conformance
    // level is always B.
    if (invoice.pdfaPart != 0) {
        out += u"<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'\n";
        out += u"pdfaid:part='" + toWide(std::to_string(invoice.pdfaPart)) + u"'\n";
        out += u"pdfaid:conformance='B'\n/>\n";
    }

    out += u"<rdf:Description rdf:about='' xmlns:xapMM='http://ns.adobe.com/xap/1.0/mm/'>"
           u"<xapMM:DocumentID>uuid:" +
        makeGuidString() + u"</xapMM:DocumentID></rdf:Description>";

    // Empty when the invoice has no conformance level.
    out += buildInvoiceXmpSchema(invoice);
    out += u"</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>\n";
    return out;
}

namespace {

// A new /Metadata stream of the catalog, still empty; null without a catalog to hold it.
StreamDict* addMetadataStream(PdfMem& doc)
{
    // A catalog number of 0 or less means there is no catalog, and a catalog that is no dictionary
    // is refused too; nothing is created in either case.
    PdfObject* catalog = doc.catalog > 0 ? doc.objects.get(doc.catalog) : nullptr;
    if (!catalog || !catalog->isDictionary())
        return nullptr;
    // The same number names the stored object and is recorded in its dictionary.
    const int n = doc.objects.nextNumber();
    auto* stream = static_cast<StreamDict*>(doc.objects.put(n, std::make_unique<StreamDict>(n)));
    Tok* dictionary = stream->value.get();
    dictionary->addName("/Type", "/Metadata");
    dictionary->addName("/Subtype", "/XML");
    dictionary->setObjectNumber(n);
    stream->isMetadata = true;
    stream->bytesInClear = true;
    stream->modified = true;
    // The catalog's /Metadata becomes a reference to n, which replaces any earlier entry.
    doc.objects.setRef(catalog, catalog->value.get(), "/Metadata", n);
    return stream;
}

} // namespace

// Returns true only when the stream's bytes were replaced. It returns false when there is no
// document, no stream to write or no change, and routes exceptions to failWith.
bool Pdf::updateXmpMetadata()
{
    try {
        if (!document_)
            return false;
        PdfMem& doc = *document_;
        // A packet the document has is kept up to date. None is added, except to a document that
        // carries an invoice: without its packet it is no electronic invoice.
        PdfObject* object = doc.getMetadataStream();
        // A /Metadata entry that is no stream with a dictionary counts as absent.
        if (!object || object->kind != PdfObject::Stream || !object->isDictionary()) {
            object = invoice_.conformanceLevel.empty() ? nullptr : addMetadataStream(doc);
            if (!object)
                return false;
        }
        auto& stream = static_cast<StreamDict&>(*object);

        XmpInfo info;
        info.creator = getInfoString("/Creator");
        info.producer = getInfoString("/Producer");
        info.title = getInfoString("/Title");
        info.author = getInfoString("/Author");
        // A missing or unparsable date becomes empty here, so the packet writes the current time
        // for it.
        info.creationDate = isoFromPdfDate(getInfoString("/CreationDate"));
        info.modificationDate = isoFromPdfDate(getInfoString("/ModDate"));
        info.subject = getInfoString("/Subject");
        info.keywords = getInfoString("/Keywords");
        const std::string packet = toNarrow(buildXmpPacket(info, invoice_));

        Tok* dictionary = stream.value.get();
        // Only unfiltered bytes can be compared with the packet; a stream with a /Filter holds
        // encoded bytes and is always rewritten.
        if (!dictionary->get("/Filter") && stream.bytes.view() == packet)
            return false;
        MemBuffer bytes;
        // A refused write becomes an Ex, which the catch below passes to failWith.
        if (!bytes.writeBytes(packet.data(), static_cast<int>(packet.size())))
            throw Ex(kSrc, __LINE__, "out of memory for the XMP packet");
        // The swap hands the new bytes to the stream.
        stream.bytes.swap(bytes);
        stream.bytesInClear = true;
        // Written uncompressed (PDF/A wants the packet readable as it stands), with a direct /Length:
        // an object that /Length referred to would keep the old size.
        for (const char* key : {"/Filter", "/DecodeParms", "/DL"})
            doc.objects.removeKey(&stream, dictionary, key);
        doc.objects.setValue(&stream, dictionary, "/Length", Tok::newInteger(static_cast<int>(packet.size())));
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
