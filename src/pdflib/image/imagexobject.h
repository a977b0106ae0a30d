// ImageXObject: a picture as an image XObject of a document (ISO 32000-1 8.9.5), and the content
// that draws it. The visible signature's appearance shows the signer's picture through it.
#pragma once

#include "pdflib/model/pdfobject.h"

#include <string>
#include <string_view>
#include <utility>

class PdfImage;
class PdfMem;
class PdfObjects;
class PictureFile;
struct Dib;

class ImageXObject : public StreamDict {
public:
    // The picture's bitmap as a new image XObject of `document`, stored under its next free number
    // (after the palette stream of an indexed picture) and owned by its table. widthPoints is the
    // width the picture will be placed at (0: half its pixel width). Ex "DDBToDIB failed" for a
    // picture that holds no bitmap, "put dib failed" for one that cannot be encoded.
    static ImageXObject& fromPicture(PdfMem& document, const PictureFile& picture, int widthPoints);
    static ImageXObject& putDib(PdfMem& document, const Dib& dib, int widthPoints);

    // The size the picture is drawn at inside a box of requestedWidth x requestedHeight points, its
    // aspect kept: a box side that is not positive stands for half the pixel size. Never below one
    // point on either side.
    std::pair<int, int> placement(int requestedWidth, int requestedHeight) const;
    // "q w 0 0 h x y-h cm <name> Do Q" for that placement: the picture's top left corner at (x, y).
    bool emitDo(WriteBytes& sink, std::string_view name, int requestedWidth, int requestedHeight, int x, int y) const;

    int pixelWidth = 0;
    int pixelHeight = 0;

private:
    explicit ImageXObject(int objectNumber);
    void addToDocument(PdfObjects& objects, const PdfImage& encoder);
    void setColorSpace(const PdfImage& encoder, PdfObjects& objects);
};

// Draws `image` on `page` (a page or a form): names it in the page's /Resources /XObject ("/Im<k>",
// the first free k) and adds a content stream after the page's own that draws it with emitDo.
// Returns the resource name.
std::string placeImageOnPage(PdfMem& document, PdfObject* page, const ImageXObject& image, int requestedWidth,
                             int requestedHeight, int x, int y);
