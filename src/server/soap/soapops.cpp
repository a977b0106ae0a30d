// The four operations of the web service. Each answers with its response element: failures travel in
// errorMessage, never as a fault. The attach operations work on a document of their own entirely in
// memory and decide success by the facade's own result; the text of a failure is the message of that
// document's own facade, which no other caller's call changes.
#include "RavenhostSoapH.h"
#include "base/caller.h"
#include "base/ex.h"
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/write/pdfwriter.h"
#include "platform/process/console.h"
#include "platform/scm/scm.h"
#include "platform/soap/soapfactory.h"
#include "server/soap/soapstate.h"
#include "server/soap/soapthread.h"
#include "server/soap/webfolders.h"
#include "server/soap/xmlscreen.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace RavenhostSoap {
namespace {

constexpr const char* kSrc = "soapthread";
constexpr int kOutputSlack = 10000;

// A string of the request as wide text. A NUL character the request carried arrives as kNulMark
// (the runtime would have ended the string there) and comes back as U+0000, for the checks below.
std::u16string fromRequest(const char* text)
{
    std::u16string wide = fromSoap(text);
    std::replace(wide.begin(), wide.end(), u'\uFFFF', u'\0');
    return wide;
}

bool holdsNul(std::initializer_list<const std::u16string*> texts)
{
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::u16string* text) { return text->find(u'\0') != std::u16string::npos; });
}

void log(const std::u16string& tag, const std::u16string& text)
{
    writeDailyLog(soapLogPath(), tag.c_str(), text.c_str());
}

// A named field of the request, as its log line and its messages name it.
using Field = std::pair<const char16_t*, const std::u16string*>;

// "name: value" of each field, separated by ", ", for the log line that lists a request's fields.
std::u16string listFields(std::initializer_list<Field> fields)
{
    std::u16string list;
    for (const auto& [name, value] : fields)
        list += (list.empty() ? u"" : u", ") + std::u16string(name) + u": " + *value;
    return list;
}

// The fields both invoice operations take. `tag` starts each of the operation's log lines.
struct InvoiceFields {
    std::u16string xmlName, xmlDescription, version, type, relationship, tag;
};

InvoiceFields invoiceFields(const char* xmlDisplayName, const char* xmlFileDescription, const char* ZUGFeRDversion,
                            const char* ZUGFeRDtype, const char* relationship, const char* logId,
                            std::u16string_view operation)
{
    return {fromRequest(xmlDisplayName),
            fromRequest(xmlFileDescription),
            fromRequest(ZUGFeRDversion),
            fromRequest(ZUGFeRDtype),
            fromRequest(relationship),
            fromRequest(logId) + u" " + std::u16string(operation) + u" "};
}

// The document the request carries, loaded from a copy of its bytes (the document keeps them).
void loadDocument(Pdf& pdf, const xsd__base64BinaryX& bytes)
{
    const int size = bytes.__ptr ? bytes.__size : 0;
    auto copy = std::make_unique<char[]>(size > 0 ? size : 1);
    if (size > 0)
        std::memcpy(copy.get(), bytes.__ptr, size);
    pdf.loadFromMemory(std::move(copy), size);
}

int lengthOf(const xsd__base64BinaryX* bytes)
{
    return bytes && bytes->__ptr && bytes->__size > 0 ? bytes->__size : 0;
}

// The room the saved file is likely to need: both inputs and some slack; 0 (grow as needed) when
// that does not fit an int.
int outputCapacity(int first, int second)
{
    const long long total = static_cast<long long>(first) + second + kOutputSlack;
    return total <= INT_MAX ? static_cast<int>(total) : 0;
}

// A full save without encryption into memory; false when it fails.
bool saveDocument(Pdf& pdf, const std::u16string& producerTitle, int capacity, MemBuffer& out)
{
    PdfMem* document = pdf.document();
    if (!document)
        return false;
    PdfWriter writer(*document);
    pdf.setProducerInfo(producerTitle);
    out.initWithCapacity(capacity);
    return writer.save(out, nullptr, false) && !out.failed();
}

xsd__base64BinaryX* toBytes(soap* context, const MemBuffer& buffer)
{
    auto* bytes = soap_new_xsd__base64BinaryX(context);
    bytes->__size = buffer.size();
    bytes->__ptr = static_cast<unsigned char*>(soap_malloc(context, buffer.size() > 0 ? buffer.size() : 1));
    if (buffer.size() > 0)
        std::memcpy(bytes->__ptr, buffer.data(), buffer.size());
    return bytes;
}

// What the request's own document said about its failed operation; a text of our own when it said
// nothing.
std::u16string facadeFailure(const Pdf& pdf)
{
    std::optional<std::u16string> message = pdf.errorMessage();
    return message && !message->empty() ? *message : u"the attachment failed";
}

// A failed attach answers outPDF empty: the shipped WSDL declares the part, and clients made from
// it expect it before errorMessage. Such an answer names no types: the bytes' own type name is not
// one of XML Schema's, and a client that reads it by the WSDL alone has the WSDL's types.
void answer(soap* context, Ravenhost__AttachResult& result, const std::u16string& errorMessage)
{
    if (!errorMessage.empty())
        soap_set_omode(context, SOAP_XML_NOTYPE);
    result.outPDF = toBytes(context, MemBuffer());
    result.errorMessage = toSoap(context, errorMessage);
}

// The answer to a request whose fields the operation cannot use, and its log line.
int refuseFields(soap* context, Ravenhost__AttachResult& result, const std::u16string& errorMessage,
                 const std::u16string& tag, const std::u16string& logText)
{
    answer(context, result, errorMessage);
    log(tag, logText);
    return SOAP_OK;
}

// The answer of a failed attach when the facade's own message is the whole answer.
class FacadeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How one attach operation reports its failures in the answer and the daily log.
struct AttachErrors {
    std::u16string tag;                     // the tag of every error line
    std::u16string prefix;                  // before the text of a failure in the log
    const char16_t* attachFailureLog;       // before the facade's message in the log; null: the message
                                            // is the answer (and logged like any failure)
    int attachFailureLine;
    const char* attachFailureText;
    const char16_t* saveFailureLog;
    int saveFailureLine;
    const char* saveFailureText;
};

// Loads the request's PDF into a document of its own, attaches, saves in memory and answers the new
// file; every failure becomes the answer's errorMessage and a line of the daily log.
void attachAndSave(soap* context, Ravenhost__AttachResult& result, const xsd__base64BinaryX& inPDF, int capacity,
                   const std::u16string& producerTitle, const std::function<bool(Pdf&)>& attach,
                   const AttachErrors& errors)
{
    try {
        Pdf pdf;
        loadDocument(pdf, inPDF);
        if (!attach(pdf)) {
            const std::u16string message = facadeFailure(pdf);
            if (!errors.attachFailureLog)
                throw FacadeFailure(toNarrow(message));
            log(errors.tag, errors.attachFailureLog + message);
            throw Ex(kSrc, errors.attachFailureLine, errors.attachFailureText);
        }
        MemBuffer out;
        if (!saveDocument(pdf, producerTitle, capacity, out)) {
            log(errors.tag, errors.saveFailureLog);
            throw Ex(kSrc, errors.saveFailureLine, errors.saveFailureText);
        }
        result.outPDF = toBytes(context, out);
    } catch (const std::exception& e) {
        answer(context, result, Pdf::messageOf(e));
        log(errors.tag, errors.prefix + Pdf::messageOf(e));
    }
}

// The convert operation on the shared converter; the error text, empty on success.
std::u16string convertFor(SoapConverter& converter, const Ravenhost__ConvertParams& params)
{
    const std::u16string inFile = fromRequest(params.inFile);
    const std::u16string outFile = fromRequest(params.outFile);
    const std::u16string footer = fromRequest(params.ieFooter);
    const std::u16string header = fromRequest(params.ieHeader);
    const std::u16string orientation = fromRequest(params.iePageOrientation);
    const std::u16string printer = fromRequest(params.printerName);
    const Field texts[] = {
        {u"inFile", &inFile},         {u"outFile", &outFile},         {u"printerName", &printer},
        {u"ieFooter", &footer},       {u"ieHeader", &header},         {u"iePageOrientation", &orientation}};
    for (const auto& [name, text] : texts)
        if (holdsNul({text}))
            return u"Invalid Parameters: " + std::u16string(name) + u" holds a NUL character";
    // Callers of the web service reach only the folders the operator lists; empty names are left
    // to the converter's own messages.
    std::u16string input = inFile;
    std::u16string output = outFile;
    if (!inFile.empty() || !outFile.empty()) {
        const std::vector<std::string> folders = webServiceFolders();
        using Confine = ConfinedPath (*)(std::u16string_view, const std::vector<std::string>&);
        for (auto [given, confine, into] : {std::tuple<const std::u16string*, Confine, std::u16string*>{
                                                &inFile, confineInput, &input},
                                            {&outFile, confineOutput, &output}}) {
            if (given->empty())
                continue;
            ConfinedPath confined = confine(*given, folders);
            if (!confined.ok)
                return confined.why;
            *into = std::move(confined.path);
        }
    }

    if (!footer.empty())
        converter.putFooter(footer);
    if (!header.empty())
        converter.putHeader(header);
    if (params.ieMarginTop > 0)
        converter.putMarginTop(params.ieMarginTop);
    if (params.ieMarginBottom > 0)
        converter.putMarginBottom(params.ieMarginBottom);
    if (params.ieMarginLeft > 0)
        converter.putMarginLeft(params.ieMarginLeft);
    if (params.ieMarginRight > 0)
        converter.putMarginRight(params.ieMarginRight);
    if (!orientation.empty())
        converter.putPageOrientation(orientation);
    if (!printer.empty())
        converter.putPrinterName(printer);
    converter.putScriptEnabled(params.ieScriptEnabled);

    int32_t result = 0;
    const int32_t hr = converter.convert(input, output, params.postProcessing, &result);
    if (hr != 0)
        return formatWString("COM Error convert() %d (0x%x)\n", hr, static_cast<unsigned>(hr));
    if (result != 0)
        return {};
    std::u16string text;
    const int32_t hrText = converter.getErrorMessage(&text);
    return hrText == 0 ? text
                       : formatWString("COM Error getErrorMessage() %d (0x%x)\n", hrText, static_cast<unsigned>(hrText));
}

// Whoever reaches the port converts with no more rights than the web-service account: a service
// running as root acts as that account for the whole conversion, so the folder checks resolve paths
// with its rights, the default folder is its own, and the printing tool runs as it. A service run
// by anyone else converts with its own rights.
std::u16string convertAsWebAccount(SoapConverter& converter, const Ravenhost__ConvertParams& params)
{
    if (fileUid() != 0)
        return convertFor(converter, params);
    const std::string name = webAccountName();
    const std::u16string refused = u"The web service converts as the account \"" + toWide(name) + u"\", which ";
    const std::u16string remedy = u": \"ravenhost /Service\" creates it";
    const auto account = lookUpWebAccount(name);
    if (!account)
        return refused + u"does not exist as an unprivileged account" + remedy;
    ActAsCaller as(account);
    if (!as.ok())
        return refused + u"the service could not act as" + remedy;
    return convertFor(converter, params);
}

} // namespace

int Ravenhost__convert(soap* context, Ravenhost__ConvertParams* params, Ravenhost__convertResponse& response)
{
    OutputDebugStringA("Ravenhost__convert()\n");
    std::u16string errorMessage;
    SoapConverter* converter = sharedSoapConverter();
    if (!converter) {
        errorMessage = u"Conv object null";
    } else if (!params) {
        errorMessage = u"params object null";
    } else {
        errorMessage = convertAsWebAccount(*converter, *params);
    }
    response.errorMessage = toSoap(context, errorMessage);
    return SOAP_OK;
}

int Ravenhost__attachFile(soap* context, xsd__base64BinaryX* inPDF, xsd__base64BinaryX* fileData, char* fileName,
                          char* fileDescription, char* ZUGFeRDtype, Ravenhost__AttachResult& result)
{
    const std::u16string name = fromRequest(fileName);
    const std::u16string type = fromRequest(ZUGFeRDtype);
    log(u"Ravenhost__attachFile", name + u" " + type);
    answer(context, result, u"");
    const std::u16string description = fromRequest(fileDescription);
    if (!inPDF || !fileData || name.empty() || holdsNul({&name, &type, &description}))
        return refuseFields(context, result, u"Invalid Parameters", u"ERROR ", u"Invalid Parameters");
    const AttachErrors errors{u"ERROR ", u"", nullptr, 0, nullptr, u"Unable to save PDF", 189, "saveTo failed"};
    attachAndSave(
        context, result, *inPDF, outputCapacity(lengthOf(fileData), lengthOf(inPDF)), name,
        [&](Pdf& pdf) {
            return pdf.attachFileData(fileData->__ptr, lengthOf(fileData), description, type, name);
        },
        errors);
    return SOAP_OK;
}

int Ravenhost__attachZugferdInvoice(soap* context, xsd__base64BinaryX* inPDF, xsd__base64BinaryX* inXML,
                                    char* xmlDisplayName, char* xmlFileDescription, char* ZUGFeRDversion,
                                    char* ZUGFeRDtype, char* ZUGFeRDrelationship, char* logId,
                                    Ravenhost__AttachResult& result)
{
    const InvoiceFields f = invoiceFields(xmlDisplayName, xmlFileDescription, ZUGFeRDversion, ZUGFeRDtype,
                                          ZUGFeRDrelationship, logId, u"Ravenhost__attachZugferdInvoice");
    log(f.tag, u"Parameters: "
                   + listFields({{u"xmlDisplayName", &f.xmlName}, {u"xmlFileDescription", &f.xmlDescription},
                                 {u"ZUGFeRDversion", &f.version}, {u"ZUGFeRDtype", &f.type},
                                 {u"ZUGFeRDrelationship", &f.relationship}}));
    answer(context, result, u"");
    if (!inPDF || !inXML || f.xmlName.empty() || f.version.empty() || f.type.empty()
        || holdsNul({&f.xmlName, &f.xmlDescription, &f.version, &f.type, &f.relationship}))
        return refuseFields(context, result, u"Invalid Parameters\n", f.tag, u"ERROR Invalid Parameters\n");
    const AttachErrors errors{f.tag, u"ERROR ", u"Error ", 240, "attachZugferdInvoice failed",
                              u"ERROR  : Unable to save PDF", 251, "Unable to save PDF"};
    attachAndSave(
        context, result, *inPDF, outputCapacity(lengthOf(inPDF), lengthOf(inXML)), u"factur-x.xml",
        [&](Pdf& pdf) {
            return pdf.attachZugferdInvoiceData(inXML->__ptr, lengthOf(inXML), f.xmlName, f.xmlDescription,
                                                f.version, f.type, f.relationship, u"factur-x.xml");
        },
        errors);
    return SOAP_OK;
}

int Ravenhost__attachZugferdInformation(soap* context, xsd__base64BinaryX* inPDF, xsd__base64BinaryX* inAttachment,
                                        char* xmlDisplayName, char* attachDisplayName, char* xmlFileDescription,
                                        char* attachFileDescription, char* ZUGFeRDversion, char* ZUGFeRDtype,
                                        char* attachRelationship, char* logId, int page,
                                        Ravenhost__AttachResult& result)
{
    const InvoiceFields f = invoiceFields(xmlDisplayName, xmlFileDescription, ZUGFeRDversion, ZUGFeRDtype,
                                          attachRelationship, logId, u"Ravenhost__attachZugferdInformation");
    const std::u16string attachName = fromRequest(attachDisplayName);
    const std::u16string attachDescription = fromRequest(attachFileDescription);
    log(f.tag, u"Parameters : "
                   + listFields({{u"xmlDisplayName", &f.xmlName}, {u"attachDisplayName", &attachName},
                                 {u"xmlFileDescription", &f.xmlDescription},
                                 {u"attachFileDescription", &attachDescription}, {u"ZUGFeRDversion", &f.version},
                                 {u"ZUGFeRDtype", &f.type}, {u"attachRelationship", &f.relationship}})
                   + u",  Page (0): " + formatWString("%d", page));
    answer(context, result, u"");
    if (!inPDF || !inAttachment || f.version.empty() || f.type.empty() || f.xmlName.empty() || attachName.empty()
        || holdsNul({&f.xmlName, &attachName, &f.xmlDescription, &attachDescription, &f.version, &f.type,
                     &f.relationship}))
        return refuseFields(context, result, u"ERROR: Invalid Parameters\n", f.tag,
                            u"ERROR: Invalid Parameters\n");
    const AttachErrors errors{f.tag, u"ERROR ", u"", 312, "attachFileZugferdInformation failed",
                              u"ERROR  : Unable to save PDF", 323, "Unable to save PDF"};
    attachAndSave(
        context, result, *inPDF, outputCapacity(lengthOf(inAttachment), lengthOf(inPDF)), attachName,
        [&](Pdf& pdf) {
            return pdf.attachZugferdInformationData(inAttachment->__ptr, lengthOf(inAttachment), f.xmlName,
                                                    attachName, f.xmlDescription, attachDescription, f.version,
                                                    f.type, f.relationship, page);
        },
        errors);
    return SOAP_OK;
}

} // namespace RavenhostSoap
