// The decode chain: the plain bytes of a stream, through its /Filter list with its /DecodeParms.
#pragma once

#include "pdflib/filters/growbuffer.h"
#include "pdflib/model/limits.h"

#include <atomic>
#include <string>
#include <string_view>

class MemBuffer;
class PdfCrypt;
class PdfObjects;
class StreamDict;
class Tok;

// The bytes a document's decode chains have put out so far, every stage of every decode counted, on
// whatever thread it ran. The document owns it; a second document, or a second server thread working
// on another one, has its own.
class DecodeTally {
public:
    long long used() const noexcept { return used_.load(std::memory_order_relaxed); }
    // How much more fits under `limit` (0 when nothing does).
    long long room(long long limit) const noexcept;
    // Counts `bytes`; false when the sum is now past `limit`.
    bool charge(long long bytes, long long limit) noexcept;

private:
    std::atomic<long long> used_{0};
};

// What the chain needs of the document a stream belongs to: its objects, to resolve references in
// /DecodeParms and /JBIG2Globals; its security handler, for /Crypt; its limits; its tally, which
// holds all its decodes together to limits.maxTotalDecodedSize (none: no such limit).
struct DecodeContext {
    PdfObjects* objects = nullptr;
    PdfCrypt* security = nullptr;
    InputLimits limits;
    DecodeTally* tally = nullptr;
};

// On success `target` holds the plain bytes: it borrows the stream's own bytes when there is no
// filter, and owns a new buffer otherwise (zero-terminated after the data). False when a stage fails
// (traced "Failed decode for filter:<name>"), including output over the budget below; Ex from a
// decoder passes through. A decode that would take the document's tally past
// limits.maxTotalDecodedSize throws Ex naming that limit: the document as a whole has had enough,
// not just this stream. `document` may be null: the default InputLimits apply then, without a tally.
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

// The image decoders this system leaves to the automation server: both throw Ex naming "ravenhost",
// line 19 "unsupported jbig2 decoder" and line 26 "unsupported jpeg2000Decode decoder".
bool jbig2Decode(const unsigned char* data, int length, const unsigned char* globals, int globalsLength,
                 GrowBuffer& out);
bool jpeg2000Decode(const unsigned char* data, int length, GrowBuffer& out);
