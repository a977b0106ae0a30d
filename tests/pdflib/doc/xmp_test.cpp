// The XMP packet: escaping of every value, the blocks in their order, the invoice description with its
// extension schema, and the /Metadata stream it replaces. Packets are judged as XML by xmllint, and
// saved files by qpdf and pdfinfo.
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/doc/xmp.h"
#include "pdflib/filters/flate.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// A fixed clock for FixedSeams, so dates the packet falls back to are predictable; the Valid date
// case, 15:30 at +01:00, is this same instant, 14:30 UTC.
constexpr std::time_t kNow = 1704465000; // 2024-01-05 14:30:00 UTC

// An XML text in a file for xmllint.
class XmlFile {
public:
    // The text goes to a temporary ".xml" file that lives as long as this object, since xmllint
    // reads a path, not a string.
    explicit XmlFile(const std::string& xml) { file_.write(xml); }
    // UTF-16 text is passed through toNarrow first, so the file holds the narrowed form.
    explicit XmlFile(const std::u16string& xml)
        : XmlFile(toNarrow(xml))
    {
    }

    // xmllint's verdict: empty when the text is well-formed, else what it says.
    std::string problems() const
    {
        // With --noout xmllint prints only diagnostics, so success needs both exit code 0 and no
        // output; a warning printed with exit 0 still counts as a problem.
        const PeerResult r = runPeer("xmllint --noout " + file_.path());
        if (r.exitCode == 0 && r.output.empty())
            return {};
        // The exit code is appended so a silent failure still gives a non-empty verdict.
        return r.output + " (exit " + std::to_string(r.exitCode) + ")";
    }

    // The string value of an XPath expression (xmllint ends it with a line feed of its own).
    std::string eval(const std::string& expression) const
    {
        // Wrapping the expression in string() makes xmllint print a text value instead of
        // serialised nodes; for a node set that is the first node in document order. stderr is
        // discarded, so a failing expression gives an empty string.
        std::string value =
            runPeer("xmllint --xpath " + quoted("string(" + expression + ")") + " " + file_.path() + " 2>/dev/null")
                .output;
        // Only the one line feed xmllint adds is removed; the value's own text is left as it is.
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

private:
    TempFile file_{".xml"};
};

// Tests that need xmllint skip when it is missing instead of failing.
bool haveXmllint()
{
    return havePeer("xmllint");
}

// An element anywhere by its local name (prefixes are the packet's business).
std::string any(const std::string& localName)
{
    // Matching on local-name() alone ignores both prefix and namespace.
    return "//*[local-name()='" + localName + "']";
}

// A Dublin Core element's text: the rdf:li inside it.
std::string dc(const std::string& localName)
{
    // The Dublin Core namespace is required so that dc("description") cannot match the description
    // elements of the extension schema's property list.
    return "//*[namespace-uri()='http://purl.org/dc/elements/1.1/' and local-name()='" + localName + "']" +
        any("li");
}

// One escaping case: a name for the test, the input text and the exact expected output.
struct EscapeCase {
    const char* name;
    std::u16string text;
    std::u16string escaped;
};

// Makes gtest print a failing case by its name rather than as the struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The NUL is appended as its own char16_t because a literal would end the string there; lone
// surrogates are built from char16_t values because a u"" literal cannot hold them.
const EscapeCase kEscape[] = {
    {"Empty", u"", u""},
    {"Markup", u"a<b>&c", u"a&lt;b&gt;&amp;c"},
    {"BothQuotes", u"'x' \"y\"", u"&apos;x&apos; &quot;y&quot;"},
    {"TabNewlineReturnAsReferences", u"a\tb\nc\rd", u"a&#x9;b&#xa;c&#xd;d"},
    {"OtherControlsDropped", std::u16string(u"a\u0001b\u001fc") + u'\0' + u"d", u"abcd"},
    {"NonCharactersDropped", u"a\uFFFEb\uFFFFc", u"abc"},
    {"LatinAndBmpKept", u"caf\u00e9 \u03a9 \u20ac", u"caf\u00e9 \u03a9 \u20ac"},
    {"SurrogatePairKept", u"\U0001F600", u"\U0001F600"},
    {"LoneSurrogatesReplaced", std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00),
     u"a\uFFFDb\uFFFD"},
};

class XmlEscape : public testing::TestWithParam<EscapeCase> {};

// The comparison is exact, e.g. "a<b>&c" must give "a&lt;b&gt;&amp;c" and nothing else.
TEST_P(XmlEscape, GivesTextXmlAccepts)
{
    EXPECT_EQ(xmlEscape(GetParam().text), GetParam().escaped);
}

// Each case is named by its name field, so a failure reads e.g.
// Texts/XmlEscape.GivesTextXmlAccepts/Markup.
INSTANTIATE_TEST_SUITE_P(Texts, XmlEscape, testing::ValuesIn(kEscape),
                         [](const auto& info) { return std::string(info.param.name); });

// Every character a title may hold that XML treats specially, plus one XML cannot carry at all.
const std::u16string kHostile = u"<a & 'b'>\t\"c\" \u0001\U0001F600 \u03a9]]>";
// What an XML reader gets back: the same without U+0001.
const std::string kHostileRead = "<a & 'b'>\t\"c\" \U0001F600 \u03a9]]>";

// All six info fields and the invoice texts carry kHostile; the packet must be well-formed and
// every value must read back as kHostileRead. "]]>" is in the text because XML forbids it
// unescaped in element content.
TEST(XmpPacket, HostileValuesComeBackFromXml)
{
    if (!haveXmllint())
        GTEST_SKIP() << "xmllint missing";
    // Fixes the seams for the build, among them the clock at kNow.
    const FixedSeams seams(kNow, 0, 1);
    XmpInfo info;
    info.title = info.author = info.subject = info.keywords = info.producer = info.creator = kHostile;
    // Part 3, with hostile text as conformance level, version and file name, so the extension
    // schema's values are checked too.
    const Pdf::InvoiceData invoice{3, kHostile, kHostile, kHostile};
    const XmlFile xml(buildXmpPacket(info, invoice));
    // ASSERT, so no XPath runs on a packet xmllint rejected.
    ASSERT_EQ(xml.problems(), "");
    EXPECT_EQ(xml.eval(dc("title")), kHostileRead);
    EXPECT_EQ(xml.eval(dc("creator")), kHostileRead);
    EXPECT_EQ(xml.eval(dc("description")), kHostileRead);
    // Attribute values: TAB survives attribute normalisation only as a character reference.
    EXPECT_EQ(xml.eval("//@*[local-name()='Producer']"), kHostileRead);
    EXPECT_EQ(xml.eval("//@*[local-name()='Keywords']"), kHostileRead);
    EXPECT_EQ(xml.eval("//@*[local-name()='CreatorTool']"), kHostileRead);
    EXPECT_EQ(xml.eval("//*[local-name()='ConformanceLevel' and namespace-uri()!='']"), kHostileRead);
    EXPECT_EQ(xml.eval("//*[local-name()='DocumentFileName']"), kHostileRead);
    EXPECT_EQ(xml.eval("//*[local-name()='Version']"), kHostileRead);
}

// Each marker must be found after the end of the one before it, so both presence and order are
// checked. Title, author and subject are "t", while keywords, producer and creator are "k", which
// is why pdf:Producer and xap:CreatorTool expect 'k'.
TEST(XmpPacket, BlocksInTheirOrder)
{
    const FixedSeams seams(kNow, 0, 1);
    XmpInfo info;
    const std::u16string t = u"t", k = u"k";
    info.title = info.author = info.subject = t;
    info.keywords = info.producer = info.creator = k;
    info.creationDate = u"2020-01-01T00:00:00Z";
    info.modificationDate = u"2021-01-01T00:00:00Z";
    // Part 3 with a 1.0 version selects the Factur-X namespace, whose prefix fx appears among the
    // markers.
    const std::string packet = toNarrow(buildXmpPacket(info, {3, u"BASIC", u"1.0", u"factur-x.xml"}));
    const std::vector<std::string> order = {
        "<?xpacket begin=''",
        "xmlns:x='adobe:ns:meta/'",
        "xmlns:pdf='http://ns.adobe.com/pdf/1.3/'",
        "pdf:Producer='k'",
        "pdf:Keywords='k'",
        "xmlns:xap='http://ns.adobe.com/xap/1.0/'",
        "xap:CreatorTool='k'",
        "xap:ModifyDate='2021-01-01T00:00:00Z'",
        "xap:CreateDate='2020-01-01T00:00:00Z'",
        "xmlns:dc='http://purl.org/dc/elements/1.1/'",
        "<dc:title>",
        "<dc:creator>",
        "<dc:description>",
        "xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/'",
        "pdfaid:part='3'",
        "pdfaid:conformance='B'",
        "<xapMM:DocumentID>uuid:",
        "xmlns:fx=",
        "xmlns:pdfaExtension=",
        "</rdf:RDF>",
        "<?xpacket end='w'?>\n",
    };
    size_t at = 0;
    for (const auto& marker : order) {
        // Searching from `at` means a marker that only occurs earlier in the packet counts as out
        // of order.
        const size_t found = packet.find(marker, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << marker << "\n" << packet;
        at = found + marker.size();
    }
    // The last marker must end the packet: nothing may follow the xpacket end line and its line
    // feed.
    EXPECT_EQ(at, packet.size());
}

// Default info and default invoice data: no pdf, dc, pdfaid or extension schema block and no
// CreatorTool, yet the packet is still complete.
TEST(XmpPacket, EmptyInfoLeavesOptionalBlocksOut)
{
    const FixedSeams seams(kNow, 0, 1);
    const std::u16string packet = buildXmpPacket({}, {});
    for (const char16_t* absent : {u"xmlns:pdf=", u"xmlns:dc=", u"pdfaid", u"CreatorTool", u"pdfaExtension"})
        EXPECT_EQ(packet.find(absent), std::u16string::npos) << toNarrow(absent);
    // Missing dates are the current time.
    const std::u16string now = formatIsoDate(kNow);
    EXPECT_NE(packet.find(u"xap:ModifyDate='" + now + u"'"), std::u16string::npos);
    EXPECT_NE(packet.find(u"xap:CreateDate='" + now + u"'"), std::u16string::npos);
    // The well-formedness check runs only where xmllint exists; the checks above run everywhere.
    if (haveXmllint()) {
        EXPECT_EQ(XmlFile(packet).problems(), "");
    }
}

// No FixedSeams here: two packets built back to back from the same empty input must still differ.
TEST(XmpPacket, EachBuildNamesANewDocument)
{
    const std::u16string a = buildXmpPacket({}, {});
    const std::u16string b = buildXmpPacket({}, {});
    EXPECT_NE(a, b);
}

// Inputs and the values the packet must show for them; declaresFieldAndType is true only for the
// Factur-X rows of kInvoices.
struct InvoiceCase {
    const char* name;
    Pdf::InvoiceData invoice;
    const char* namespaceUri;
    const char* fileName;
    const char* version;
    const char* schemaName;
    const char* prefix;
    const char* conformanceDescription;
    bool declaresFieldAndType;
};

void PrintTo(const InvoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

// The two namespace URIs the extension schema may declare; the tests use them both as expected
// namespaceURI text and to select property elements.
constexpr const char* kFx = "urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#";
constexpr const char* kZf = "urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#";

const InvoiceCase kInvoices[] = {
    {"FacturX", {3, u"BASIC", u"1.0", u"factur-x.xml"}, kFx, "factur-x.xml", "1.0", "Factur-x PDFA Extension Schema",
     "fx", "The conformance level of the ZUGFeRD data", true},
    {"FacturXOwnFileName", {3, u"EN 16931", u"1.0", u"invoice 42.xml"}, kFx, "invoice 42.xml", "1.0",
     "Factur-x PDFA Extension Schema", "fx", "The conformance level of the ZUGFeRD data", true},
    // ZUGFeRD 1.0 has a fixed version; the packet names the file the invoice was recorded with.
    {"Zugferd", {3, u"BASIC", u"", u"mine.xml"}, kZf, "mine.xml", "1.0", "ZUGFeRD PDFA Extension Schema", "zf",
     "The conformance level of the embedded ZUGFeRD data", false},
    // Recorded without a file (attached as an ordinary file): the name ZUGFeRD 1.0 fixes.
    {"ZugferdWithoutFileName", {3, u"BASIC", u"", u""}, kZf, "ZUGFeRD-invoice.xml", "1.0",
     "ZUGFeRD PDFA Extension Schema", "zf", "The conformance level of the embedded ZUGFeRD data", false},
};

class InvoiceSchema : public testing::TestWithParam<InvoiceCase> {};

TEST_P(InvoiceSchema, DescribesTheInvoiceAndDeclaresItsProperties)
{
    if (!haveXmllint())
        GTEST_SKIP() << "xmllint missing";
    const InvoiceCase& c = GetParam();
    const FixedSeams seams(kNow, 0, 1);
    const XmlFile xml(buildXmpPacket({}, c.invoice));
    ASSERT_EQ(xml.problems(), "");
    // Selecting by exact namespace reads the property values themselves, not the schema's name
    // elements that carry the same words as text.
    const auto value = [&](const char* property) {
        return xml.eval(std::string("//*[namespace-uri()='") + c.namespaceUri + "' and local-name()='" + property +
                        "']");
    };
    EXPECT_EQ(value("ConformanceLevel"), toNarrow(c.invoice.conformanceLevel));
    EXPECT_EQ(value("DocumentFileName"), c.fileName);
    EXPECT_EQ(value("DocumentType"), "INVOICE");
    EXPECT_EQ(value("Version"), c.version);
    // The part attribute comes from the first field of the invoice data.
    EXPECT_EQ(xml.eval("//@*[local-name()='part']"), "3");

    EXPECT_EQ(xml.eval(any("schemas") + any("schema")), c.schemaName);
    EXPECT_EQ(xml.eval(any("schemas") + any("namespaceURI")), c.namespaceUri);
    EXPECT_EQ(xml.eval(any("schemas") + any("prefix")), c.prefix);
    // count() returns a number, which string() turns into "4": one rdf:li per declared property.
    EXPECT_EQ(xml.eval("count(" + any("schemas") + any("property") + any("li") + ")"), "4");
    const char* properties[4][2] = {
        {"DocumentFileName", "name of the embedded XML invoice file"},
        {"DocumentType", "INVOICE"},
        {"Version", "The actual version of the ZUGFeRD XML schema"},
        {"ConformanceLevel", c.conformanceDescription},
    };
    for (int i = 0; i < 4; ++i) {
        // The parentheses index the whole node set in document order, 1-based; without them [n]
        // would pick the n-th li of each parent.
        const std::string li = "(" + any("property") + any("li") + ")[" + std::to_string(i + 1) + "]";
        // substr(2) drops the leading "//", turning the step into a child step below that li.
        EXPECT_EQ(xml.eval(li + "/" + any("name").substr(2)), properties[i][0]);
        EXPECT_EQ(xml.eval(li + "/" + any("valueType").substr(2)), "Text");
        EXPECT_EQ(xml.eval(li + "/" + any("category").substr(2)), "external");
        EXPECT_EQ(xml.eval(li + "/" + any("description").substr(2)), properties[i][1]);
    }
    // The schema text on its own, to see which namespace declarations it carries.
    const std::string packet = toNarrow(buildInvoiceXmpSchema(c.invoice));
    EXPECT_EQ(packet.find("xmlns:pdfaField=") != std::string::npos, c.declaresFieldAndType);
    EXPECT_EQ(packet.find("xmlns:pdfaType=") != std::string::npos, c.declaresFieldAndType);
}

INSTANTIATE_TEST_SUITE_P(Flavours, InvoiceSchema, testing::ValuesIn(kInvoices),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InvoiceSchemaText, NothingWithoutConformanceLevel)
{
    // An empty conformance level yields no schema text at all, even with a version and a file
    // name.
    EXPECT_EQ(buildInvoiceXmpSchema({3, u"", u"1.0", u"factur-x.xml"}), u"");
}

// One page, /Info 4 with `info`; /Metadata 5 with `packet` compressed, its /Length in object 6.
std::string pdfWithMetadata(const std::string& info, const std::string& packet)
{
    MemBuffer compressed;
    {
        // The block ends the encoder's scope after finish() has flushed it, before the compressed
        // bytes are read.
        FlateEncoder flate(&compressed, 4096);
        flate.writeBytes(packet.data(), static_cast<int>(packet.size()));
        flate.finish();
    }
    const std::string data(compressed.view());
    PdfBuild b;
    // /Length is a reference to object 6, and /DecodeParms and /DL (the packet's decoded size) are
    // present, so an update has all three to drop.
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>")
        .obj(4, info)
        .stream(5,
                "<< /Type /Metadata /Subtype /XML /Length 6 0 R /Filter /FlateDecode /DecodeParms << /Predictor 1 >> "
                "/DL " + std::to_string(packet.size()) + " >>",
                data)
        .obj(6, std::to_string(data.size()));
    // /Size 7 is one past the highest object number; /Info 4 is what the update reads the title
    // and dates from.
    b.startxref(b.xref({1, 2, 3, 4, 5, 6}, "<< /Size 7 /Root 1 0 R /Info 4 0 R >>"));
    return b.bytes;
}

// The same document without /Metadata in the catalog.
std::string smallPdf(const std::string& info)
{
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>")
        .obj(4, info);
    b.startxref(b.xref({1, 2, 3, 4}, "<< /Size 5 /Root 1 0 R /Info 4 0 R >>"));
    return b.bytes;
}

// loadFromMemory takes a unique_ptr<char[]>, hence the heap copy. An ASSERT failure here returns
// only from this helper; the calling test goes on.
void load(Pdf& pdf, const std::string& file)
{
    auto bytes = std::make_unique<char[]>(file.size());
    std::memcpy(bytes.get(), file.data(), file.size());
    ASSERT_NE(pdf.loadFromMemory(std::move(bytes), static_cast<int>(file.size())), nullptr);
}

StreamDict& metadata(Pdf& pdf)
{
    PdfObject* o = pdf.document()->getMetadataStream();
    EXPECT_TRUE(o && o->kind == PdfObject::Stream);
    return static_cast<StreamDict&>(*o);
}

// A minimal packet without a title, so finding "Report" after an update shows the packet was
// rebuilt from /Info.
const std::string kOldPacket = "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>";

// updateXmpMetadata is false before any load and for a file without /Metadata; setProducerInfo
// must neither create a metadata stream nor add any object.
TEST(UpdateXmpMetadata, DocumentWithoutMetadataGetsNone)
{
    Pdf pdf;
    EXPECT_FALSE(pdf.updateXmpMetadata());
    load(pdf, smallPdf("<< /Title (T) >>"));
    const int objects = pdf.document()->objects.count();
    EXPECT_FALSE(pdf.updateXmpMetadata());
    EXPECT_TRUE(pdf.setProducerInfo(u"out.pdf"));
    EXPECT_EQ(pdf.document()->getMetadataStream(), nullptr);
    EXPECT_EQ(pdf.document()->objects.count(), objects);
}

TEST(UpdateXmpMetadata, CompressedPacketIsReplacedUncompressed)
{
    const FixedSeams seams(kNow, 0, 1);
    Pdf pdf;
    load(pdf, pdfWithMetadata("<< /Title (Report) >>", kOldPacket));
    ASSERT_TRUE(pdf.updateXmpMetadata());
    StreamDict& stream = metadata(pdf);
    const Tok* dict = stream.value.get();
    EXPECT_EQ(dict->get("/Filter"), nullptr);
    EXPECT_EQ(dict->get("/DecodeParms"), nullptr);
    EXPECT_EQ(dict->get("/DL"), nullptr);
    const Tok* length = dict->get("/Length");
    ASSERT_NE(length, nullptr);
    // The /Length that referred to object 6 must now be a direct number equal to the new bytes'
    // size.
    EXPECT_EQ(length->kind, TokNumber);
    EXPECT_EQ(length->intValue, stream.bytes.size());
    EXPECT_TRUE(stream.modified);
    // The /Title from /Info shows up as the x-default dc:title entry.
    EXPECT_NE(stream.bytes.view().find("<rdf:li xml:lang='x-default'>Report</rdf:li>"), std::string_view::npos);
}

// Without fixed seams, a second update must give a packet different from the first.
TEST(UpdateXmpMetadata, EveryUpdateRewritesThePacket)
{
    Pdf pdf;
    load(pdf, pdfWithMetadata("<< /Title (Report) >>", kOldPacket));
    ASSERT_TRUE(pdf.updateXmpMetadata());
    const std::string first(metadata(pdf).bytes.view());
    ASSERT_TRUE(pdf.updateXmpMetadata());
    EXPECT_NE(std::string(metadata(pdf).bytes.view()), first);
}

TEST(UpdateXmpMetadata, SavedPacketPassesThePeers)
{
    if (!havePeer("qpdf") || !havePeer("pdfinfo") || !haveXmllint())
        GTEST_SKIP() << "qpdf, pdfinfo or xmllint missing";
    const FixedSeams seams(kNow, 0, 1);
    Pdf pdf;
    load(pdf, pdfWithMetadata("<< /Author (A & B) >>", kOldPacket));
    // Set before saving, so the saved packet carries the Factur-X extension schema.
    pdf.invoiceData() = {3, u"BASIC", u"1.0", u"factur-x.xml"};
    ASSERT_TRUE(pdf.setDocInfo(u"Title", kHostile, false));
    TempFile out;
    ASSERT_TRUE(pdf.setProducerInfo(toWide(out.path())));
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo));

    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const std::string meta = runPeer("pdfinfo -meta " + out.path() + " 2>/dev/null").output;
    // The text is cut after "<?xpacket end='w'?>", whose 19 characters are added back, so whatever
    // pdfinfo prints after the packet stays out of the XML check.
    const XmlFile xml(meta.substr(0, meta.rfind("<?xpacket end='w'?>") + 19));
    ASSERT_EQ(xml.problems(), "") << meta;
    EXPECT_EQ(xml.eval(dc("title")), kHostileRead);
    // /Author from /Info comes back as dc:creator, its ampersand escaped in the packet and read
    // back whole.
    EXPECT_EQ(xml.eval(dc("creator")), "A & B");
    EXPECT_EQ(xml.eval("//@*[local-name()='Producer']"), "Ravenquill SDK");
    // /Info has no /CreationDate, so CreateDate is the current time, fixed at kNow.
    EXPECT_EQ(xml.eval("//@*[local-name()='CreateDate']"), toNarrow(formatIsoDate(kNow)));
    EXPECT_EQ(xml.eval("//@*[local-name()='part']"), "3");
    EXPECT_EQ(xml.eval(std::string("//*[namespace-uri()='") + kFx + "' and local-name()='DocumentFileName']"),
              "factur-x.xml");
}

struct DateCase {
    const char* name;
    std::string creationDate; // the token in /Info
    std::optional<std::time_t> expected; // empty: the current time stands in
};

void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.name;
}

// Valid is kNow; a valid date followed by 5000 extra characters still parses; 5000 nines do not;
// Epoch must give 0, which is not the same as a parse failure; NotAString is a number, not a PDF
// string.
const DateCase kDates[] = {
    {"Valid", "(D:20240105153000+01'00')", 1704465000},
    {"ValidWithLongTail", "(D:20240105143000Z" + std::string(5000, 'x') + ")", 1704465000},
    {"Words", "(yesterday)", std::nullopt},
    {"LongDigits", "(D:" + std::string(5000, '9') + ")", std::nullopt},
    {"Epoch", "(D:19700101000000Z)", 0},
    {"NotAString", "20240105", std::nullopt},
};

class PacketDates : public testing::TestWithParam<DateCase> {};

// A date that does not parse is treated as no date (the current time), never as 1970.
TEST_P(PacketDates, CreateDateFromInfo)
{
    const DateCase& c = GetParam();
    // One hour past kNow, so the fallback time differs from the instant Valid parses to.
    const std::time_t now = kNow + 3600;
    const FixedSeams seams(now, 0, 1);
    Pdf pdf;
    // /ModDate is fixed at 14:30 UTC, i.e. 1704465000, which the ModifyDate check expects in every
    // case.
    load(pdf, pdfWithMetadata("<< /CreationDate " + c.creationDate + " /ModDate (D:20240105143000Z) >>", kOldPacket));
    ASSERT_TRUE(pdf.updateXmpMetadata());
    const std::string expected = toNarrow(formatIsoDate(c.expected.value_or(now)));
    const std::string packet(metadata(pdf).bytes.view());
    EXPECT_NE(packet.find("xap:CreateDate='" + expected + "'"), std::string::npos) << packet;
    EXPECT_NE(packet.find("xap:ModifyDate='" + toNarrow(formatIsoDate(1704465000)) + "'"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Infos, PacketDates, testing::ValuesIn(kDates),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
