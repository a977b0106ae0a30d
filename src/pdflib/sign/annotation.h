// Annotation: an annotation object of a document, and the edits the signature widget makes around
// it (its place in the page's /Annots, the font of its appearance, number arrays of its own).
#pragma once

#include <string_view>

class PdfMem;
class PdfObject;
class PdfObjects;
class SigFont;

class Annotation {
public:
    Annotation(PdfMem& document, int objectNumber) noexcept : document_(document), objectNumber_(objectNumber) {}
    virtual ~Annotation() = default;
    Annotation(const Annotation&) = delete;
    Annotation& operator=(const Annotation&) = delete;

    int objectNumber() const noexcept { return objectNumber_; }

    // Appends a reference to the annotation to the page's /Annots (made, or turned into a direct
    // array, as needed). Throws `Ex` "invalid obnum" (no such page) and "expecting array".
    static void addToPageAnnots(PdfObjects& objects, int page, int annotation);

    // Names the appearance font /SigFont in the /Resources of `stream` and returns the font's object
    // number. With a SigFont the font is embedded as a new TrueType subset of the codes drawn so far,
    // replacing the font object of an earlier build (fontObjectNumber, 0: none); without one, a
    // Helvetica font is made unless fontObjectNumber names an existing object, which is then used.
    // Throws PlainTextError when the font cannot be embedded.
    int addFontResource(PdfObject& stream, int fontObjectNumber, SigFont* sigFont);

    // Stores three numbers under `key` of the annotation. An existing array keeps the numbers that
    // already say the same thing at the precision they were written with, so that an unchanged
    // value does not dirty an object of a signed revision. Throws `Ex` "invalid ob num".
    virtual void setNumberArray3(const double values[3], std::string_view key);

protected:
    PdfMem& document_;
    int objectNumber_;
};
