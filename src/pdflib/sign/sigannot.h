// The signature field's widget annotation: a /Widget of field type /Sig on a page, placed by a
// rectangle or a position keyword, its value the signature dictionary; for a visible signature, with
// an appearance of picture, name column and text block drawn in an embedded subset of Arial.
#pragma once

#include "pdflib/sign/annotation.h"

#include <memory>
#include <string>
#include <vector>

class Certificate;
class PdfMem;
class PdfObjects;
class PictureFile;
class SigFont;
class Tok;
struct SignatureRequest;

class SigAnnot : public Annotation {
public:
    // Adds the widget to the requested page (0 the first, -1 or past the end the last) with, when
    // the request is visible, its appearance. signatureObjectNumber 0 leaves out /V; fontObjectNumber
    // is the font object of an earlier build (0: none), replaced by the new one. Throws `Ex` "invalid
    // pagenum" for a document without pages and "Image file not loaded : <path>" for a picture that
    // does not load; the font's failures come as PlainTextError.
    static std::unique_ptr<SigAnnot> build(PdfMem& document, int signatureObjectNumber, int fontObjectNumber,
                                           const SignatureRequest& request, const Certificate* certificate);
    // The same without an earlier font; returns the widget's object number.
    static int build(PdfMem& document, int signatureObjectNumber, const SignatureRequest& request,
                     const Certificate* certificate);

    SigAnnot(PdfMem& document, int objectNumber) noexcept;
    ~SigAnnot() override;

    int pageIndex() const noexcept { return pageIndex_; }
    int appearanceObjectNumber() const noexcept { return appearanceObjectNumber_; }
    int imageObjectNumber() const noexcept { return imageObjectNumber_; }
    // The font of the appearance's text (the one given to build when no text was drawn).
    int fontObjectNumber() const noexcept { return fontObjectNumber_; }

private:
    void buildAppearance(const SignatureRequest& request, const Certificate* certificate, const PictureFile* picture,
                         int rotation);

    int pageIndex_ = 0;
    int appearanceObjectNumber_ = 0;
    int imageObjectNumber_ = 0;
    int fontObjectNumber_ = 0;
    std::unique_ptr<SigFont> sigFont_;
};

// Sets /Rect of the widget from the request's rectangle or position keyword on a page of the size
// given.
void computeSigRect(const SignatureRequest& request, Tok& widget, double pageWidth, double pageHeight);

// A field name for a new signature: "Sig<name><number>" with every "." replaced (a "." separates
// the parts of a qualified field name) and unique among the names `taken` holds.
std::u16string makeSignatureFieldName(const std::u16string& signerName, const std::vector<std::u16string>& taken);
