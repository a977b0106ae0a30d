// The facade's attachment operations: ordinary files and the XML of ZUGFeRD / Factur-X invoices.
// Each picks the relationship, the key style and the invoice data the XMP packet reports, then leaves
// the work to EmbeddedFiles. The invoice data changes only when the attachment is made.
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/doc/embeddedfiles.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"

#include <functional>

namespace {

constexpr const char* kSrc = "pdf";

constexpr const char16_t* kFacturXName = u"factur-x.xml";

struct AttachRequest {
    std::string relationship = "/Alternative";
    bool keyByName = false;
    Pdf::InvoiceData invoice;
};

// An invoice's data: the level, version and file name; PDF/A-3.
Pdf::InvoiceData invoiceData(const std::u16string& conformanceLevel, const std::u16string& version,
                             const std::u16string& fileName)
{
    return {3, conformanceLevel, version, fileName};
}

// Runs one attachment under the facade's error convention. The request's invoice data is in force
// while the file is attached (at PDF/A-3 the catalog's /AF lists it) and is taken back when the
// attachment fails.
bool runAttach(Pdf& pdf, const AttachRequest& request, const std::function<void(EmbeddedFiles&)>& attach)
{
    try {
        PdfMem* doc = pdf.document();
        if (!doc)
            throw Ex(kSrc, __LINE__, "no PDF file loaded");
        EmbeddedFiles files(*doc);
        files.keyByName = request.keyByName;
        files.relationship = request.relationship;
        files.checkRelationship();
        files.pdfaPart = request.invoice.pdfaPart;
        const Pdf::InvoiceData before = pdf.invoiceData();
        pdf.invoiceData() = request.invoice;
        try {
            attach(files);
        } catch (...) {
            pdf.invoiceData() = before;
            throw;
        }
        // The packet describes the invoice from now on, made when the document has none, so that
        // every save carries it: one that leaves the producer information alone, and one of a
        // document without /Info, whose packet no save rebuilds.
        if (!request.invoice.conformanceLevel.empty())
            pdf.updateXmpMetadata();
        return true;
    } catch (const std::exception& e) {
        return pdf.failWith(e);
    }
}

// A plain file: "/Alternative", numbered keys; only the level and PDF/A-3 change.
AttachRequest plainRequest(Pdf& pdf, const std::u16string& conformanceLevel)
{
    AttachRequest request;
    request.invoice = pdf.invoiceData();
    request.invoice.conformanceLevel = conformanceLevel;
    request.invoice.pdfaPart = 3;
    return request;
}

AttachRequest invoiceRequest(const std::u16string& relationship, const std::u16string& conformanceLevel,
                             const std::u16string& version, const std::u16string& fileName)
{
    AttachRequest request;
    request.relationship = '/';
    request.relationship += toNarrow(relationship);
    request.keyByName = true;
    request.invoice = invoiceData(conformanceLevel, version, fileName);
    return request;
}

// The Information operations refuse a page the document does not have before anything else.
bool pageMissing(Pdf& pdf, int page)
{
    if (page < 0 || (page > 0 && pdf.getNumPages() < page)) {
        pdf.setErrorMessage(u"PDF doesn't have enough pages to add to that page.");
        return true;
    }
    return false;
}

} // namespace

bool Pdf::attachFile(const std::u16string& path, const std::u16string& description,
                     const std::u16string& conformanceLevel, const std::u16string& displayName)
{
    return runAttach(*this, plainRequest(*this, conformanceLevel),
                     [&](EmbeddedFiles& files) { files.attachFromFile(path, description, displayName, 0); });
}

bool Pdf::attachFileData(const void* bytes, int size, const std::u16string& description,
                         const std::u16string& conformanceLevel, const std::u16string& name)
{
    if (name.empty()) {
        setErrorMessage(u"No name for file attachment");
        return false;
    }
    return runAttach(*this, plainRequest(*this, conformanceLevel),
                     [&](EmbeddedFiles& files) { files.attach(bytes, size, name, description, 0, 0, 0); });
}

bool Pdf::attachZugferdInvoice(const std::u16string& xmlPath, const std::u16string& xmlDisplayName,
                               const std::u16string& description, const std::u16string& version,
                               const std::u16string& conformanceLevel, const std::u16string& relationship)
{
    // The XML is stored as "factur-x.xml" whatever its own name: the packet must name the file the
    // document holds.
    static_cast<void>(xmlDisplayName);
    return runAttach(*this, invoiceRequest(relationship, conformanceLevel, version, kFacturXName),
                     [&](EmbeddedFiles& files) { files.attachFromFile(xmlPath, description, kFacturXName, 0); });
}

bool Pdf::attachZugferdInvoiceData(const void* xml, int size, const std::u16string& xmlDisplayName,
                                   const std::u16string& description, const std::u16string& version,
                                   const std::u16string& conformanceLevel, const std::u16string& relationship,
                                   const std::u16string& invoiceName)
{
    static_cast<void>(invoiceName);
    return runAttach(*this, invoiceRequest(relationship, conformanceLevel, version, xmlDisplayName),
                     [&](EmbeddedFiles& files) { files.attach(xml, size, xmlDisplayName, description, 0, 0, 0); });
}

bool Pdf::attachZugferdInformation(const std::u16string& path, const std::u16string& xmlDisplayName,
                                   const std::u16string& displayName, const std::u16string& xmlDescription,
                                   const std::u16string& description, const std::u16string& version,
                                   const std::u16string& conformanceLevel, const std::u16string& relationship,
                                   int page)
{
    static_cast<void>(xmlDescription);
    if (pageMissing(*this, page))
        return false;
    return runAttach(*this, invoiceRequest(relationship, conformanceLevel, version, xmlDisplayName),
                     [&](EmbeddedFiles& files) { files.attachFromFile(path, description, displayName, page); });
}

bool Pdf::attachZugferdInformationData(const void* bytes, int size, const std::u16string& xmlDisplayName,
                                       const std::u16string& displayName, const std::u16string& xmlDescription,
                                       const std::u16string& description, const std::u16string& version,
                                       const std::u16string& conformanceLevel,
                                       const std::u16string& relationship, int page)
{
    static_cast<void>(xmlDescription);
    if (pageMissing(*this, page))
        return false;
    return runAttach(*this, invoiceRequest(relationship, conformanceLevel, version, xmlDisplayName),
                     [&](EmbeddedFiles& files) { files.attach(bytes, size, displayName, description, 0, 0, page); });
}
