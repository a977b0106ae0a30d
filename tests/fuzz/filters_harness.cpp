/*
 * Each decoder harness turns its leading input bytes into filter parameters, or uses none for
 * ASCII85, ASCIIHex and DCT, and passes the remaining bytes to decodeAs. decodeAs builds a
 * one-object stream dictionary with /Filter, an optional /Width, /Height and /DecodeParms. It
 * copies the data into an exact-size buffer and calls decodeStream under a 4 MiB decoded-size
 * limit. An Ex ends a run quietly, and a successful decode larger than the limit aborts.
 */
#include "filters_harness.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/pdfobject.h"

#include <climits>
#include <cstdlib>

namespace {

// Small enough that a bomb costs the fuzzer little time, large enough for every seed.
constexpr int kMaxDecoded = 4 << 20;

// Decodes the bytes as a stream with the given filter and parameters. Ex is a clean failure; the
// sanitizers catch the rest, and an output past the limit aborts.
void decodeAs(const char* filter, TokPtr parms, const uint8_t* data, size_t size, int width = -1, int height = -1)
{
    StreamDict stream(1);
    stream.value->addName("/Filter", filter);
    if (width >= 0)
        stream.value->addInteger("/Width", width);
    if (height >= 0)
        stream.value->addInteger("/Height", height);
    if (parms)
        stream.value->add("/DecodeParms", std::move(parms));
    // The buffer calls take an int, so inputs over INT_MAX are cut to their first INT_MAX bytes.
    const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    // Exact size: a read past the end of the data shows.
    if (!stream.bytes.initWithCapacity(length) || !stream.bytes.writeBytes(data, length))
        return;
    // The limit goes into the decode context handed to decodeStream, and the size check below
    // aborts if a successful decode still exceeds it.
    DecodeContext document;
    document.limits.maxDecodedSize = kMaxDecoded;
    try {
        MemBuffer out;
        if (decodeStream(stream, out, &document) && out.size() > kMaxDecoded)
            std::abort();
    } catch (const Ex&) {
    }
}

TokPtr newDict()
{
    // An empty dictionary that receives /DecodeParms entries.
    return std::make_unique<Tok>(TokDict);
}

} // namespace

void runFlateHarness(const uint8_t* data, size_t size)
{
    // Four parameter bytes are needed, so shorter inputs are ignored.
    if (size < 4)
        return;
    // For example, data[3] = 7 gives 7 % 6 = 1 and a bit depth of 2.
    static const int kBits[] = {1, 2, 4, 8, 16, 32};
    TokPtr parms = newDict();
    // The raw byte is used, so predictor values 0 to 255 are tried, including ones that are not
    // defined.
    parms->addInteger("/Predictor", data[0]);
    parms->addInteger("/Columns", data[1]);
    parms->addInteger("/Colors", data[2]);
    parms->addInteger("/BitsPerComponent", kBits[data[3] % 6]);
    decodeAs("/FlateDecode", std::move(parms), data + 4, size - 4);
}

void runLzwHarness(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    TokPtr parms = newDict();
    // Only the low bit is used, so /EarlyChange is 0 or 1.
    parms->addInteger("/EarlyChange", data[0] & 1);
    decodeAs("/LZWDecode", std::move(parms), data + 1, size - 1);
}

void runAscii85Harness(const uint8_t* data, size_t size)
{
    decodeAs("/ASCII85Decode", nullptr, data, size);
}

void runAsciiHexHarness(const uint8_t* data, size_t size)
{
    decodeAs("/ASCIIHexDecode", nullptr, data, size);
}

void runDctHarness(const uint8_t* data, size_t size)
{
    decodeAs("/DCTDecode", nullptr, data, size);
}

void runCcittHarness(const uint8_t* data, size_t size)
{
    if (size < 5)
        return;
    static const int kK[] = {-1, 0, 1, 4};
    // For example, bytes 0x40, 0x01, 0x00 give 256 + 1048576 = 1048832; without bit 6 the range is
    // 0 to 65535.
    const int columns = (data[1] << 8 | data[2]) + ((data[0] & 0x40) ? 1 << 20 : 0);
    const int height = data[3] << 8 | data[4];
    TokPtr parms = newDict();
    // For example, data[0] = 0x02 selects K = 1.
    parms->addInteger("/K", kK[data[0] & 3]);
    parms->addInteger("/Columns", columns);
    parms->add("/EncodedByteAlign", Tok::newBoolean(data[0] & 0x04));
    parms->add("/EndOfLine", Tok::newBoolean(data[0] & 0x08));
    parms->add("/EndOfBlock", Tok::newBoolean(data[0] & 0x10));
    parms->add("/BlackIs1", Tok::newBoolean(data[0] & 0x20));
    // The columns and height are also set as the stream's /Width and /Height, and the five header
    // bytes are skipped.
    decodeAs("/CCITTFaxDecode", std::move(parms), data + 5, size - 5, columns, height);
}
