// The XMP metadata packet that the catalog's /Metadata stream carries: built from the document
// information and the invoice data, so that the packet agrees with /Info, names the PDF/A part and
// describes an attached Factur-X or ZUGFeRD invoice together with the PDF/A extension schema that
// declares its properties.
#pragma once

#include "pdflib/doc/pdf.h"

#include <string>
#include <string_view>

// What the packet reports of /Info. The dates are ISO 8601 texts (formatIsoDate); an empty date
// stands for the current time.
struct XmpInfo {
    std::u16string title;
    std::u16string author;
    std::u16string subject;
    std::u16string keywords;
    std::u16string producer;
    std::u16string creator;
    std::u16string creationDate;
    std::u16string modificationDate;
};

// The whole packet, from "<?xpacket begin" to "<?xpacket end='w'?>". Each call names a new document
// (xapMM:DocumentID from a new GUID).
std::u16string buildXmpPacket(const XmpInfo& info, const Pdf::InvoiceData& invoice);

// The invoice's rdf:Description and the PDF/A extension schema of its properties: Factur-X when the
// invoice has a version, ZUGFeRD 1.0 when not; empty without a conformance level.
std::u16string buildInvoiceXmpSchema(const Pdf::InvoiceData& invoice);

// Text for XML content and attribute values (either quote): & < > " ' as entities; TAB, LF and CR as
// character references, so that attribute normalisation keeps them; the characters XML 1.0 cannot
// carry at all (other controls below 32, U+FFFE, U+FFFF) dropped; a lone surrogate becomes U+FFFD.
std::u16string xmlEscape(std::u16string_view text);
