// The signature field's widget annotation: a /Widget of field type /Sig on a page, placed by a
// rectangle or a position keyword, its value the signature dictionary. The visible appearance is
// drawn by the appearance builder; this part makes the field itself.
#pragma once

#include <string>
#include <vector>

class Certificate;
class PdfMem;
class PdfObjects;
class Tok;
struct SignatureRequest;

class SigAnnot {
public:
    // Adds the widget to the requested page (0 the first, -1 or past the end the last) and returns
    // its object number. Throws `Ex` "invalid pagenum" for a document without pages.
    static int build(PdfMem& document, int signatureObjectNumber, const SignatureRequest& request,
                     const Certificate* certificate);
};

// Sets /Rect of the widget from the request's rectangle or position keyword on a page of the size
// given.
void computeSigRect(const SignatureRequest& request, Tok& widget, double pageWidth, double pageHeight);

// Appends a reference to the annotation to the page's /Annots (made, or turned into a direct array,
// as needed). Throws `Ex` "invalid obnum" (no such page) and "expecting array".
void addToPageAnnots(PdfObjects& objects, int page, int annotation);

// A field name for a new signature: "Sig<name><number>" with every "." replaced (a "." separates
// the parts of a qualified field name) and unique among the names `taken` holds.
std::u16string makeSignatureFieldName(const std::u16string& signerName, const std::vector<std::u16string>& taken);
