// The decode chain: the plain bytes of a stream, through its /Filter list with its /DecodeParms.
#pragma once

#include "pdflib/filters/growbuffer.h"
#include "pdflib/model/limits.h"

#include <string>
#include <string_view>

class MemBuffer;
class PdfCrypt;
class PdfObjects;
class StreamDict;
class Tok;

// What the chain needs of the document a stream belongs to: its objects, to resolve references in
// /DecodeParms and /JBIG2Globals; its security handler, for /Crypt; its limits.
struct DecodeContext {
    PdfObjects* objects = nullptr;
    PdfCrypt* security = nullptr;
    InputLimits limits;
};

// On success `target` holds the plain bytes: it borrows the stream's own bytes when there is no
// filter, and owns a new buffer otherwise (zero-terminated after the data). False when a stage fails
// (traced "Failed decode for filter:<name>"), including output over the budget below; Ex from a
// decoder passes through. `document` may be null: the default InputLimits apply then.
bool decodeStream(StreamDict& stream, MemBuffer& target, const DecodeContext* document);

// Against decompression bombs every stage's output is held to limits.maxDecodedSize and, once past
// limits.decodeRatioFloor bytes, to limits.maxDecodeRatio times the stream's stored size.
DecodeBudget decodeBudget(int storedSize, const InputLimits& limits) noexcept;

enum class FilterKind { Unknown, Flate, Lzw, Ascii85, AsciiHex, Dct, CcittFax, Jbig2, Jpx, Crypt };
// By the name's text with its slash, full or short ("/Fl", "/LZW", "/A85", "/AHx", "/DCT", "/CCF",
// "/JPX"), compared exactly.
FilterKind filterKind(std::string_view name) noexcept;

// The crypt filter a /Crypt stage names: the /Name of /DecodeParms when it is a dictionary, or of
// the first dictionary with a /Name in a /DecodeParms array; "" when none. `objects` (optional)
// resolves array items that are references.
std::string getCryptFilterName(const Tok* parms, const PdfObjects* objects = nullptr);

// The image decoders this system leaves to the automation server: both throw Ex, "unsupported jbig2
// decoder" and "unsupported jpeg2000Decode decoder".
bool jbig2Decode(const unsigned char* data, int length, const unsigned char* globals, int globalsLength,
                 GrowBuffer& out);
bool jpeg2000Decode(const unsigned char* data, int length, GrowBuffer& out);
