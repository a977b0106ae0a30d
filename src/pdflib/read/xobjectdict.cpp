/*
 * Builds Form XObjects whose stream bytes are Flate-compressed. The content comes either from
 * bytes the caller supplies or from a page's content streams, decoded from a source document and
 * joined. writeDict writes the base dictionary and must run once, on an empty dictionary, after
 * the bytes exist, because it records their compressed size as /Length. fromPage feeds the content
 * straight into an encoder that writes into form->bytes. It builds the dictionary only after the
 * encoder has finished without error.
 */
#include "pdflib/read/xobjectdict.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/numbers.h"
#include "pdflib/filters/decode.h"
#include "pdflib/filters/flate.h"
#include "pdflib/read/pdfmem.h"

namespace {

constexpr const char* kSrc = "xobjectdict";
constexpr int kEncoderBuffer = 10000;

// A coordinate negated for a "cm" shift, without a "-0" for a zero.
std::string negated(double v)
{
    // The zero test also catches -0.0, since -0.0 == 0. So 0 gives "0" rather than "-0", and 12.5
    // gives -12.5.
    return formatReal(v == 0 ? 0.0 : -v);
}

void writeOrThrow(WriteBytes& sink, std::string_view text)
{
    if (!sink.write(text))
        throw Ex(kSrc, __LINE__, "out of memory for form content");
}

} // namespace

// ISO 32000-1 7.7.3.3 allows the array of content streams to be indirect.
void XObjectDict::contentStreams(const PageDict& page, const PdfObjects& objects, Vector<int>& out)
{
    const Tok* contents = page.value ? page.value->get("/Contents") : nullptr;
    if (!contents)
        return;
    // Only a reference that leads to an array is expanded here. Any other reference, or a direct
    // array, is handed as it stands to collectRefNumbers below.
    if (contents->kind == TokRef) {
        const Tok* target = objects.getValue(contents->intValue);
        if (target && target->kind == TokArray) {
            target->collectRefNumbers(out);
            return;
        }
    }
    contents->collectRefNumbers(out);
}

XObjectDict::XObjectDict(int objectNumber)
    : StreamDict(objectNumber)
{
}

XObjectDict::XObjectDict(int objectNumber, TokPtr matrix, const BBox& bbox, const void* content, int length)
    : StreamDict(objectNumber)
{
    // The content is compressed before writeDict because writeDict stores bytes.size() as /Length.
    compress(content, length);
    writeDict(bbox);
    value->addName("/Filter", "/FlateDecode");
    value->addInteger("/FormType", 1);
    if (!matrix) {
        matrix = std::make_unique<Tok>(TokArray);
        for (int v : {1, 0, 0, 1, 0, 0})
            matrix->push(Tok::newInteger(v));
    }
    value->add("/Matrix", std::move(matrix));
    auto resources = std::make_unique<Tok>(TokDict);
    // The array is one name token whose text is the whole array: it is written as it stands.
    resources->add("/ProcSet", Tok::newName("[/PDF]"));
    value->add("/Resources", std::move(resources));
    value->setObjectNumber(objectNumber);
}

void XObjectDict::writeDict(const BBox& bbox)
{
    if (!value)
        value = std::make_unique<Tok>(TokDict, objectNumber);
    // A dictionary that already has entries means writeDict ran before, which is a program error.
    if (value->count() > 0)
        assertFailed(__FILE__, __LINE__);
    value->addInteger("/Length", bytes.size());
    value->addName("/Type", "/XObject");
    value->addName("/Subtype", "/Form");
    value->setRect("/BBox", bbox.llx, bbox.lly, bbox.urx, bbox.ury);
    modified = true;
}

void XObjectDict::compress(const void* content, int length)
{
    MemBuffer packed;
    FlateEncoder encoder(&packed, kEncoderBuffer);
    // With a length of zero or less nothing is written, yet finish still runs, so the stream holds
    // an empty deflate stream.
    const bool written = length <= 0 || encoder.writeBytes(content, length);
    if (!written || !encoder.finish() || packed.failed())
        throw Ex(kSrc, __LINE__, "out of memory compressing form content");
    bytes.swap(packed);
    // /Length is updated only when writeDict has already added it, so that calling compress later
    // keeps the two in step.
    if (value && value->get("/Length"))
        setLength(bytes.size());
    modified = true;
}

std::unique_ptr<XObjectDict> XObjectDict::fromPage(const PageDict& page, PdfMem& source, int objectNumber,
                                                   double width, double height, int borderThickness)
{
    auto form = std::make_unique<XObjectDict>(objectNumber);
    {
        FlateEncoder encoder(&form->bytes, kEncoderBuffer);
        // This q pairs with the Q at the start of the border text, so the border is drawn in the
        // state from before the page content.
        if (borderThickness >= 0)
            writeOrThrow(encoder, "q\n");
        const double x = page.leftReal;
        const double y = page.bottomReal;
        const bool shifted = x != 0 || y != 0;
        // For example, leftReal 10 and bottomReal 20 give "1 0 0 1 -10 -20 cm", which moves the
        // page box's corner to the origin.
        if (shifted)
            writeOrThrow(encoder, "q\n1 0 0 1 " + negated(x) + " " + negated(y) + " cm\n");

        Vector<int> numbers(10);
        contentStreams(page, source.objects, numbers);
        const DecodeContext context = source.decodeContext();
        for (int n : numbers) {
            PdfObject* o = source.objects.get(n);
            if (!o)
                continue; // a missing stream is the null object: it draws nothing
            if (o->kind != PdfObject::Stream)
                throw Ex(kSrc, __LINE__, "expected stream object");
            MemBuffer plain;
            if (!decodeStream(static_cast<StreamDict&>(*o), plain, &context))
                throw Ex(kSrc, __LINE__, "could not decode ob");
            if (plain.size() > 0 && !encoder.writeBytes(plain.data(), plain.size()))
                throw Ex(kSrc, __LINE__, "out of memory for form content");
            // A line break after each stream keeps the last operator of one stream from running
            // into the first of the next.
            writeOrThrow(encoder, "\n");
        }

        if (shifted)
            writeOrThrow(encoder, "Q\n");
        if (borderThickness >= 0)
            writeOrThrow(encoder, "Q 1 g\n" + std::to_string(borderThickness) + " w\n0 0 " + formatReal(width) + " " +
                                      formatReal(height) + " re S\n");
        // The encoder lives in this inner block, so it is finished and destroyed before writeDict
        // reads the size of form->bytes.
        if (!encoder.finish() || form->bytes.failed())
            throw Ex(kSrc, __LINE__, "out of memory for form content");
    }

    form->writeDict({0, 0, width, height});
    form->value->addName("/Filter", "/FlateDecode");
    if (const Tok* resources = page.value ? page.value->get("/Resources") : nullptr) {
        // The clone keeps the source document's object numbers in its references.
        TokPtr copy = resources->clone();
        form->value->add("/Resources", std::move(copy));
    }
    form->value->setObjectNumber(objectNumber);
    return form;
}
