/*
 * Deflates the bytes written to it into a target WriteBytes through one fixed output buffer, and
 * rewrites a stream so that it carries Flate data. The constructor sets up zlib with the buffer as
 * its output. writeBytes feeds input without flushing and hands the buffer to the target each time
 * it fills. finish drives Z_FINISH until the stream ends, handing over each partly filled buffer,
 * and then ends zlib. A target that refuses bytes is remembered in targetFailed_: later flushes
 * skip the target but still reset the buffer, so deflate can keep running. compressFlate
 * compresses into a buffer of its own, swaps it into the stream and then edits the dictionary.
 */
#include "pdflib/filters/flate.h"

#include "base/ex.h"
#include "pdflib/model/pdfobject.h"
#include "pdflib/model/tokvector.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {

constexpr const char* kSrc = "flateencoder";
// deflate needs room to move: a buffer of a few bytes would make every call a write to the target.
constexpr int kMinBuffer = 64;

// Walks the token tree depth first and takes each reference token out of `list` by identity, so
// the list keeps no pointer into a value that is being discarded.
void forgetReferences(TokVector& list, const Tok* tree) noexcept
{
    if (!tree)
        return;
    if (tree->kind == TokRef)
        list.removeExact(tree);
    for (int i = 0; i < tree->count(); ++i)
        forgetReferences(list, tree->item(i));
}

// Drops every pair under `key`; the references inside the values leave the stream's list.
void removeKey(StreamDict& stream, const char* key)
{
    Tok* dict = stream.value.get();
    // The key is looked up again after each removal because the indices shift, so every pair with
    // this key goes, duplicates included.
    for (int i = dict->findKey(key); i >= 0 && dict->keys(); i = dict->findKey(key)) {
        TokPtr removed = dict->removeAt(i);
        // The key at the same index is freed and removed too, so keys and values stay aligned.
        delete (*dict->keys())[i];
        dict->keys()->removeAt(i);
        if (stream.references)
            forgetReferences(*stream.references, removed.get());
    }
}

} // namespace

// Between calls, z.next_out and z.avail_out always describe the unused part of `buffer`.
struct FlateEncoder::State {
    z_stream z;
    unsigned char* buffer = nullptr;
    int bufferSize = 0;
};

FlateEncoder::FlateEncoder(WriteBytes* target, int bufferSize)
    : target_(target)
    , state_(std::make_unique<State>())
{
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocators.
    std::memset(&state_->z, 0, sizeof state_->z);
    // For example, a requested size of 10 becomes 64.
    state_->bufferSize = bufferSize < kMinBuffer ? kMinBuffer : bufferSize;
    state_->buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(state_->bufferSize)));
    if (!state_->buffer)
        throw Ex(kSrc, __LINE__, "Out Of Memory");
    // The buffer is freed here because the destructor does not run when the constructor throws.
    if (deflateInit(&state_->z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        std::free(state_->buffer);
        throw Ex(kSrc, __LINE__, "pdfCompressInit - deflateInit failed");
    }
    state_->z.next_out = state_->buffer;
    state_->z.avail_out = static_cast<uInt>(state_->bufferSize);
}

FlateEncoder::~FlateEncoder()
{
    try {
        // Any exception from finish is swallowed because a destructor must not throw.
        finish();
    } catch (...) {
    }
    std::free(state_->buffer);
}

// Sends the first `used` bytes unless the target has already failed. The buffer is reset in every
// case, so deflate always has room, and the result is false from the first refusal on.
bool FlateEncoder::flushOutput(int used)
{
    if (used > 0 && !targetFailed_ && !target_->writeBytes(state_->buffer, used))
        targetFailed_ = true;
    state_->z.next_out = state_->buffer;
    state_->z.avail_out = static_cast<uInt>(state_->bufferSize);
    return !targetFailed_;
}

bool FlateEncoder::writeBytes(const void* data, int length)
{
    if (finished_)
        throw Ex(kSrc, __LINE__, "FlateEncoder::writeBytes - deflate failed ");
    z_stream& z = state_->z;
    // zlib's input pointer is not const, but deflate only reads through it.
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = length > 0 ? static_cast<uInt>(length) : 0;
    // Loops until zlib has taken all the input. Only full buffers go out here, and a partly filled
    // buffer waits for the next fill or for finish.
    while (z.avail_in > 0) {
        if (deflate(&z, Z_NO_FLUSH) != Z_OK)
            throw Ex(kSrc, __LINE__, "FlateEncoder::writeBytes - deflate failed ");
        if (z.avail_out == 0)
            flushOutput(state_->bufferSize);
    }
    return !targetFailed_;
}

bool FlateEncoder::finish()
{
    if (finished_)
        return !targetFailed_;
    finished_ = true;
    z_stream& z = state_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    int rc;
    do {
        rc = deflate(&z, Z_FINISH);
        // Z_BUF_ERROR is tolerated as a non-fatal no-progress result; any other code ends zlib and
        // throws.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            throw Ex(kSrc, __LINE__, "deflateEnd failed ");
        }
        // Each pass hands over whatever part of the buffer was filled. With a 64-byte buffer and
        // 84 bytes pending, one pass fills 64 bytes with Z_OK, and the next passes 20 bytes with
        // Z_STREAM_END, which ends the loop.
        flushOutput(state_->bufferSize - static_cast<int>(z.avail_out));
    } while (rc != Z_STREAM_END);
    if (deflateEnd(&z) != Z_OK)
        throw Ex(kSrc, __LINE__, "deflateEnd failed ");
    return !targetFailed_;
}

char FlateEncoder::lastByte() const
{
    throw Ex(kSrc, __LINE__, "unsupported func");
}

int FlateEncoder::size() const
{
    throw Ex(kSrc, __LINE__, "unsupported func");
}

void compressFlate(StreamDict& stream, const void* data, int length)
{
    if (length < 0)
        length = 0;
    // Into a buffer of its own first: `data` may be the stream's bytes.
    MemBuffer compressed;
    // For 1000 input bytes the capacity starts at 1000 + 100 + 64 = 1164.
    compressed.initWithCapacity(length + length / 10 + 64);
    {
        // The encoder buffer is at least 64 bytes, so empty input still gets a 64-byte buffer.
        FlateEncoder encoder(&compressed, length + length / 10);
        encoder.writeBytes(data, length);
        // The encoder goes out of scope here. finish has already run, so its destructor only frees
        // the buffer.
        if (!encoder.finish() || compressed.failed())
            throw Ex(kSrc, __LINE__, "Out Of Memory");
    }
    // After the swap, the old bytes, which `data` may point into, sit in `compressed` until it is
    // destroyed when the function returns.
    stream.bytes.swap(compressed);
    stream.modified = true;
    if (!stream.value)
        stream.value = std::make_unique<Tok>(TokDict, stream.objectNumber);
    removeKey(stream, "/DecodeParms");
    removeKey(stream, "/DP");
    // /Filter is removed before the single new /Filter is added, so only one entry remains.
    removeKey(stream, "/Filter");
    stream.setLength(stream.bytes.size());
    stream.value->addName("/Filter", "/FlateDecode");
}
