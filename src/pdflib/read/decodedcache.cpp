// The decoded-stream cache: a stream decoded once is shared by everyone who asks for it until the last
// of them releases it.
#include "pdflib/read/pdfmem.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/filters/decode.h"
#include "pdflib/read/doclock.h"

namespace {

constexpr const char* kSrc = "pdfmem";
// What of an undecodable stream goes to the debugger output: enough to recognise it.
constexpr int kDumpBytes = 512;

void reportUndecodable(const StreamDict& stream)
{
    const int shown = stream.bytes.size() < kDumpBytes ? stream.bytes.size() : kDumpBytes;
    std::string dump(reinterpret_cast<const char*>(stream.bytes.data()), static_cast<size_t>(shown));
    outputDebugString(dump + ":\n");
    const Tok* dict = stream.value.get();
    for (int i = 0; dict && i < dict->keyCount(); ++i) {
        dtrace("Key %d = %s\n", i, dict->key(i) ? dict->key(i)->toStdString().c_str() : "");
        dtrace("Value %d = %s\n", i, dict->item(i) ? dict->item(i)->toStdString().c_str() : "");
    }
}

} // namespace

MemBuffer* PdfMem::getDecodedStream(int n)
{
    {
        std::lock_guard guard(decodedGuard_);
        if (auto it = decoded_.find(n); it != decoded_.end()) {
            ++it->second.count;
            return it->second.buffer.get();
        }
    }
    PdfObject* o = objects.get(n);
    if (!o || o->kind != PdfObject::Stream)
        throw Ex(kSrc, __LINE__, "expected stream object");
    auto& stream = static_cast<StreamDict&>(*o);

    const DecodeContext context = decodeContext();
    auto buffer = std::make_unique<MemBuffer>();
    if (!decodeStream(stream, *buffer, &context)) {
        const Tok* length = stream.value ? stream.value->get("/Length") : nullptr;
        if (stream.bytes.size() > 0 || (length && length->intValue != 0)) {
            reportUndecodable(stream);
            throw Ex(kSrc, __LINE__, "could not decode ob");
        }
        buffer->reset();
    }
    // Without filters the result borrows the stream's own bytes; the cache keeps a copy of its own,
    // so an edit of the stream meanwhile cannot pull the bytes from under a holder.
    if (!buffer->ownsData()) {
        auto copy = std::make_unique<MemBuffer>(buffer->size() > 0 ? buffer->size() : 1);
        if (buffer->size() > 0 && !copy->writeBytes(buffer->data(), buffer->size()))
            throw Ex(kSrc, __LINE__, "out of memory for a decoded stream");
        buffer = std::move(copy);
    }

    std::lock_guard guard(decodedGuard_);
    DecodedEntry& entry = decoded_[n];
    // Another thread may have decoded the same stream meanwhile: the first result stays.
    if (!entry.buffer)
        entry.buffer = std::move(buffer);
    ++entry.count;
    return entry.buffer.get();
}

void PdfMem::releaseDecodedStream(int n)
{
    DocLock writer(lock);
    std::lock_guard guard(decodedGuard_);
    auto it = decoded_.find(n);
    if (it == decoded_.end())
        return;
    if (--it->second.count <= 0)
        decoded_.erase(it);
}

void PdfMem::clearDecodedStreams() noexcept
{
    std::lock_guard guard(decodedGuard_);
    decoded_.clear();
}
