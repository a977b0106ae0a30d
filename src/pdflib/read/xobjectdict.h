// XObjectDict: a Form XObject (ISO 32000-1 8.10) whose content is compressed with Flate. N-up draws
// old pages on new sheets through it, stationery draws another document's page, and the visible
// signature uses it for its appearance stream.
#pragma once

#include "base/vector.h"
#include "pdflib/model/pdfobject.h"

#include <memory>

class PdfMem;
class PdfObjects;

struct BBox {
    double llx = 0;
    double lly = 0;
    double urx = 0;
    double ury = 0;
};

class XObjectDict : public StreamDict {
public:
    // An empty stream with no dictionary entries yet.
    explicit XObjectDict(int objectNumber);
    // The appearance-stream form: `content` (length bytes) compressed, /BBox, /FormType 1, /Matrix
    // (`matrix`, else the identity) and /Resources << /ProcSet [/PDF] >>.
    XObjectDict(int objectNumber, TokPtr matrix, const BBox& bbox, const void* content, int length);

    // A form that draws `page` of `source`: its content streams decoded and concatenated (moved so
    // that the page's box starts at the origin), /BBox [0 0 width height], and a copy of the page's
    // /Resources whose references still carry `source`'s numbers (the caller renumbers them). A
    // borderThickness of 0 or more also strokes the cell's outline with that line width.
    static std::unique_ptr<XObjectDict> fromPage(const PageDict& page, PdfMem& source, int objectNumber, double width,
                                                 double height, int borderThickness);

    // The content streams fromPage draws for `page`, in order: /Contents as one reference, an array of
    // them, or a reference to such an array.
    static void contentStreams(const PageDict& page, const PdfObjects& objects, Vector<int>& out);

    // The dictionary every form starts with: /Length, /Type /XObject, /Subtype /Form and /BBox. A
    // second call is a program error (assertFailed).
    void writeDict(const BBox& bbox);
    // The stream's bytes become `content` deflated.
    void compress(const void* content, int length);
};
