// The Pdf object's attachment members: each opens a file, attaches to it and saves it elsewhere.
#include "server/cpdf.h"

#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "printjob/utilities.h"

#include <vector>

namespace ravenhost {

namespace {

// The name an invoice piece is attached under in invoice mode; invoiceMarker also looks for it in
// the whole list.
constexpr std::u16string_view kInvoiceName = u"ZUGFeRD-invoice.xml";

// The pieces between ";" that are not empty, in order.
std::vector<std::u16string> splitList(std::u16string_view list)
{
    std::vector<std::u16string> pieces;
    size_t start = 0;
    // The `<=` gives a last pass at the end of the list. Tracing "a;;b;" (size 5) yields "a",
    // skips the empty piece at 2, yields "b", then passes at start 5 with end 5 and adds nothing.
    // An empty list makes one pass and returns no pieces.
    while (start <= list.size()) {
        size_t end = list.find(u';', start);
        if (end == std::u16string_view::npos)
            end = list.size();
        // Empty pieces from ";;" or a trailing ";" are dropped here. A piece of blanks is kept;
        // attachFiles trims it.
        if (end > start)
            pieces.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// In invoice mode the list must name exactly one invoice: the error text when it does not, else
// the marker the invoice's piece contains.
std::u16string_view invoiceMarker(std::u16string_view list, const char16_t*& error)
{
    error = nullptr;
    // The second search starts after the end of the first match. "a.xml;b.xml" counts as twice,
    // "a.xml" as once.
    auto twice = [&](std::u16string_view marker) {
        const size_t first = list.find(marker);
        return first != std::u16string_view::npos && list.find(marker, first + marker.size()) != std::u16string_view::npos;
    };
    // The full invoice name comes first. Once it appears exactly once, other ".xml" files may sit
    // beside it, because the returned marker picks out only that piece. The search is
    // case-sensitive.
    if (list.find(kInvoiceName) != std::u16string_view::npos) {
        if (twice(kInvoiceName))
            error = u"Greater than one ZUGFeRD attachment";
        // The marker is returned even when `error` is set; the caller checks `error` first.
        return kInvoiceName;
    }
    // Without the invoice name, the list must hold ".xml" exactly once (case-sensitive), so
    // "A.XML" counts as missing.
    if (list.find(u".xml") == std::u16string_view::npos)
        error = u"Missing ZUGFeRD xml file attachment";
    else if (twice(u".xml"))
        error = u"More than one xml file which may be the ZUGFeRD attachment";
    return u".xml";
}

} // namespace

// Opens the document, checks the list, attaches each piece in list order, then saves to
// outFileName. Returns 0 when the open fails; otherwise it returns what fail, report or saveAs
// returns.
int32_t CPdf::attachFiles(const BSTR& pdfFileName, const BSTR& attachFileNames, const BSTR& outFileName,
                          const BSTR& zugferdType)
{
    // Any non-empty type turns on invoice mode. The type still reaches every attachFile call,
    // whichever piece it is.
    const bool invoiceMode = !zugferdType.empty();
    if (!document_->open(pdfFileName, nullptr)) {
        const std::u16string detail = u"Could not open " + pdfFileName;
        logFailure("attachFiles", &detail);
        return 0;
    }
    // A null list arrives as an empty one.
    if (attachFileNames.empty())
        return fail(u"Invalid or missing list of files to attach", "attachFiles");
    std::u16string_view marker;
    if (invoiceMode) {
        const char16_t* error = nullptr;
        marker = invoiceMarker(attachFileNames, error);
        // Invoice-mode errors stop the call before anything is attached.
        if (error)
            return fail(error, "attachFiles");
    }
    for (const std::u16string& piece : splitList(attachFileNames)) {
        const std::u16string path = trimBlanks(piece);
        // Only a piece holding the marker is attached under kInvoiceName. invoiceMarker has
        // already refused lists where the marker occurs twice, so at most one piece qualifies.
        const bool isInvoice = invoiceMode && path.find(marker) != std::u16string::npos;
        // The first failed attachment ends the call before saveAs, so the pieces attached before
        // it are never saved.
        if (!document_->attachFile(path, u"", zugferdType, isInvoice ? std::u16string(kInvoiceName) : u""))
            return report(false, "attachFiles");
    }
    return saveAs(outFileName);
}

int32_t CPdf::attachZugferdInvoice(const BSTR& pdfFileName, const BSTR& xmlFileName, const BSTR& outFileName,
                                   const BSTR& xmlDisplayName, const BSTR& fileDescription,
                                   const BSTR& zugferdVersion, const BSTR& zugferdType,
                                   const BSTR& zugferdRelationship, const BSTR& logId)
{
    const std::string logName = "attachZugferdInvoice " + toNarrow(logId);
    if (!document_->open(pdfFileName, nullptr)) {
        const std::u16string detail = u"Could not open " + pdfFileName;
        logFailure(logName, &detail);
        return 0;
    }
    // A missing version is taken as "1.0".
    const std::u16string version = zugferdVersion.empty() ? u"1.0" : zugferdVersion;
    if (zugferdType.empty())
        return fail(u"ZUGFeRDtype required", logName);
    if (zugferdRelationship.empty())
        return fail(u"ZUGFeRDtype relationship required", logName);
    if (xmlFileName.empty())
        return fail(u"Invalid or missing file to attach", logName);
    const std::u16string xml = trimBlanks(xmlFileName);
    // After trimming, the name must end in ".xml" in any case; the size check lets the bare ".xml"
    // through. "Invoice.XML " passes.
    if (xml.size() < 4 || !endsWithNoCase(xml, u".xml"))
        return fail(u"One file only, it must be the ZUGFeRD xml attachment", logName);
    if (!document_->attachZugferdInvoice(xml, xmlDisplayName, fileDescription, version, zugferdType,
                                         zugferdRelationship))
        return report(false, logName);
    return saveAs(outFileName);
}

int32_t CPdf::attachZugferdInformation(const BSTR& pdfFileName, const BSTR& attachFileName, const BSTR& outFileName,
                                       const BSTR& xmlDisplayName, const BSTR& attachDisplayName,
                                       const BSTR& xmlFileDescription, const BSTR& attachFileDescription,
                                       const BSTR& zugferdVersion, const BSTR& zugferdType,
                                       const BSTR& zugferdRelationship, const BSTR& /*logId*/, int32_t page)
{
    // This member's log name never carried the log id.
    const std::string logName = "attachZugferdInformation ";
    if (!document_->open(pdfFileName, nullptr)) {
        const std::u16string detail = u"Could not open file " + pdfFileName;
        logFailure(logName, &detail);
        return 0;
    }
    const std::u16string version = zugferdVersion.empty() ? u"1.0" : zugferdVersion;
    // The checks run in table order, and the first empty value decides the error. The references
    // are valid only while the arguments live, which covers the loop.
    const struct {
        const BSTR& value;
        const char16_t* error;
    } required[] = {
        {xmlFileDescription, u"xmlFileDescription required"},
        {attachFileDescription, u"attachFileDescription required"},
        {zugferdType, u"ZUGFeRDtype required"},
        {zugferdRelationship, u"ZattachRelationship required"},
        {attachFileName, u"Invalid or missing file to attach"},
    };
    for (const auto& r : required)
        if (r.value.empty())
            return fail(r.error, logName);
    // Only the attachment's name is trimmed; the page number is passed on unchanged.
    if (!document_->attachZugferdInformation(trimBlanks(attachFileName), xmlDisplayName, attachDisplayName,
                                             xmlFileDescription, attachFileDescription, version, zugferdType,
                                             zugferdRelationship, page))
        return report(false, logName);
    return saveAs(outFileName);
}

} // namespace ravenhost
