// FlateDecode (ISO 32000-1 7.4.4) on zlib, and the encoder that writes Flate data.
#pragma once

#include "base/membuffer.h"
#include "pdflib/filters/growbuffer.h"

#include <memory>

class StreamDict;

// Inflates zlib data (with its header) into `out`, which is zero-terminated after the data. False for
// corrupt data and when the output would pass out's limit (traced, naming the limit). Data that ends
// before the end of the deflate stream, or whose final checksum is wrong, keeps what was inflated:
// many files carry such streams and their bytes are complete up to that point.
bool inflateBuffer(const unsigned char* data, int length, GrowBuffer& out, const DecodeBudget& budget = {});

// A WriteBytes that deflates everything written to it into `target`, through an output buffer of
// bufferSize bytes. Errors throw Ex (stem "flateencoder"); writeBytes and finish return false when
// the target refuses bytes.
class FlateEncoder : public WriteBytes {
public:
    FlateEncoder(WriteBytes* target, int bufferSize);
    // Finishes the stream when finish() was not called; a failure then is not reported.
    ~FlateEncoder() override;
    FlateEncoder(const FlateEncoder&) = delete;
    FlateEncoder& operator=(const FlateEncoder&) = delete;

    bool writeBytes(const void* data, int length) override;
    // Throw Ex "unsupported func": the encoder does not keep what it was given.
    char lastByte() const override;
    int size() const override;

    // Ends the deflate stream and writes the rest to the target; later calls do nothing.
    bool finish();

private:
    struct State;
    bool flushOutput(int used);

    WriteBytes* target_;
    std::unique_ptr<State> state_;
    bool finished_ = false;
    bool targetFailed_ = false;
};

// Replaces the stream's bytes by the deflated `data` (which may be the stream's own bytes): /Length
// becomes the new size, /Filter /FlateDecode, and parameters of earlier filters (/DecodeParms, /DP)
// go; the stream is marked modified.
void compressFlate(StreamDict& stream, const void* data, int length);
