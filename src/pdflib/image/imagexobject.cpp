/*
 * Encodes a loaded picture's bitmap as an image XObject, stores it in a PdfMem document and draws
 * it on a page. putDib encodes the bitmap with PdfImage, gives the object the document's next
 * number and stores it. It then fills the dictionary from what the encoder reports.
 * placeImageOnPage adds the XObject to a page's resources and appends a content stream that scales
 * and places it. The pixel size kept on the object drives that placement, which fits the requested
 * box while keeping the aspect ratio.
 */
#include "pdflib/image/imagexobject.h"

#include "base/ex.h"
#include "pdflib/image/pdfimage.h"
#include "pdflib/image/picturefile.h"
#include "pdflib/read/pdfmem.h"

#include <algorithm>

namespace {

constexpr const char* kSrc = "imagexobject";

// The options every image XObject is encoded with: no resampling (target equals limit) and JPEG at
// quality 95 where JPEG applies.
const PdfImageOptions kXObjectOptions{300, 300, 0, 95};

} // namespace

ImageXObject::ImageXObject(int objectNumber)
    : StreamDict(objectNumber)
{
}

ImageXObject& ImageXObject::fromPicture(PdfMem& document, const PictureFile& picture, int widthPoints)
{
    const Dib* dib = picture.dib();
    if (!dib)
        throw Ex(kSrc, __LINE__, "DDBToDIB failed");
    return putDib(document, *dib, widthPoints);
}

ImageXObject& ImageXObject::putDib(PdfMem& document, const Dib& dib, int widthPoints)
{
    // The object starts with number 0 and gets its real number only after encoding succeeds.
    std::unique_ptr<ImageXObject> image(new ImageXObject(0));
    image->pixelWidth = dib.width;
    image->pixelHeight = dib.height;
    // Without a width, the picture is placed at half a point per pixel; 600 pixels give 300
    // points.
    const double placementWidth = widthPoints > 0 ? widthPoints : dib.width / 2.0;
    PdfImage encoder(kXObjectOptions);
    if (!encoder.writeImage(document.objects, dib, placementWidth, image->bytes) || image->bytes.failed())
        throw Ex(kSrc, __LINE__, "put dib failed");
    // A reference is taken now, because ownership moves into document.objects below.
    ImageXObject& stored = *image;
    const int n = document.objects.nextNumber();
    image->objectNumber = n;
    // Both the object and its dictionary carry the new number.
    image->value->setObjectNumber(n);
    document.objects.put(n, std::move(image));
    // This runs after the put, once objectNumber is final, because the colour space it may add
    // refers to the object by that number.
    stored.addToDocument(document.objects, encoder);
    return stored;
}

void ImageXObject::addToDocument(PdfObjects& objects, const PdfImage& encoder)
{
    modified = true;
    value->addName("/Type", "/XObject");
    value->addName("/Subtype", "/Image");
    value->addInteger("/BitsPerComponent", encoder.bitsPerComponent());
    // A mask image gets /ImageMask in place of a colour space.
    if (encoder.isMask())
        value->add("/ImageMask", Tok::newBoolean(true));
    else
        setColorSpace(encoder, objects);
    value->addInteger("/Width", encoder.width());
    value->addInteger("/Height", encoder.height());
    // /Length is the size of the encoded bytes.
    value->addInteger("/Length", bytes.size());
    value->addName("/Filter", encoder.usedJpeg() ? "/DCTDecode" : "/FlateDecode");
    value->setObjectNumber(objectNumber);
}

void ImageXObject::setColorSpace(const PdfImage& encoder, PdfObjects& objects)
{
    // With no palette object, the colour space is a name the encoder gives.
    if (encoder.paletteObject() == 0) {
        value->addName("/ColorSpace", encoder.colorSpace());
        return;
    }
    auto space = std::make_unique<Tok>(TokArray, objectNumber);
    space->push(Tok::newName("/Indexed"));
    space->push(Tok::newName("/DeviceRGB"));
    // The /Indexed high value is the last palette index, so a 768-byte RGB palette gives 255.
    space->push(Tok::newInteger(static_cast<int>(encoder.palette().size() / 3) - 1));
    value->add("/ColorSpace", std::move(space));
    // The palette is appended to the /ColorSpace array as an indirect reference to its object.
    objects.appendRefToArray(objectNumber, "/ColorSpace", encoder.paletteObject());
}

std::pair<int, int> ImageXObject::placement(int requestedWidth, int requestedHeight) const
{
    if (pixelWidth <= 0 || pixelHeight <= 0)
        return {0, 0};
    // Half the pixel size stands for an unset side; a picture one pixel wide still gets a point.
    int w = requestedWidth > 0 ? requestedWidth : std::max(1, pixelWidth / 2);
    // Example: 400 x 200 pixels with width 100 and height 30 requested gives h = 50, which the
    // limit cuts to 30, so w becomes 60.
    int h = std::max(1, static_cast<int>(static_cast<double>(w) / pixelWidth * pixelHeight));
    // Without a requested height, the limit is half the pixel height.
    const int limit = requestedHeight > 0 ? requestedHeight : pixelHeight / 2;
    if (limit > 0 && limit < h) {
        h = limit;
        w = std::max(1, static_cast<int>(static_cast<double>(h) / pixelHeight * pixelWidth));
    }
    return {w, h};
}

bool ImageXObject::emitDo(WriteBytes& sink, std::string_view name, int requestedWidth, int requestedHeight, int x,
                          int y) const
{
    const auto [w, h] = placement(requestedWidth, requestedHeight);
    const std::string text(name);
    // The cm matrix scales the unit square to w by h with its lower-left corner at (x, y - h), so
    // y is the image's top edge.
    return writef(sink, "q\n%d 0 0 %d %d %d cm\n%s Do\nQ\n", w, h, x, y - h, text.c_str());
}

std::string placeImageOnPage(PdfMem& document, PdfObject* page, const ImageXObject& image, int requestedWidth,
                             int requestedHeight, int x, int y)
{
    std::string name;
    // The resource name is made with the prefix "Im" and written into name, which the Do operator
    // then uses.
    document.addXObjectResource(image.objectNumber, page, "Im", &name);
    MemBuffer content;
    if (!image.emitDo(content, name, requestedWidth, requestedHeight, x, y) || content.failed())
        throw Ex(kSrc, __LINE__, "out of memory for image content");
    document.addContentStream(page, true, content.view());
    return name;
}
