// GrowBuffer: the output of a decoder, and the budget that holds it against decompression bombs.
#pragma once

#include "base/membuffer.h"

#include <climits>
#include <string_view>

// How much one decode stage may produce. The chain derives it from the stream (see decodeBudget in
// decode.h); a stage whose output would pass maxOutput fails and the trace names `limitName`.
struct DecodeBudget {
    int maxOutput = INT_MAX - 1;
    const char* limitName = "maxDecodedSize";
};

// malloc'd bytes that a MemBuffer can adopt. The first allocation is 20 bytes, then the capacity
// doubles. A write that would take the length past the limit fails and marks the buffer over its
// limit, so that the decoder reports a budget failure rather than running out of memory. One byte is
// kept beyond the limit for the terminator.
class GrowBuffer : public WriteBytes {
public:
    explicit GrowBuffer(int limit = INT_MAX - 1) noexcept
        : limit_(limit < 0 ? 0 : (limit > INT_MAX - 1 ? INT_MAX - 1 : limit))
    {
    }
    ~GrowBuffer() override;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    GrowBuffer(GrowBuffer&& other) noexcept { swap(other); }
    GrowBuffer& operator=(GrowBuffer&& other) noexcept
    {
        GrowBuffer tmp(0);
        tmp.swap(other);
        swap(tmp);
        return *this;
    }

    bool writeBytes(const void* data, int length) override;
    char lastByte() const override { return length_ > 0 ? static_cast<char>(data_[length_ - 1]) : 0; }
    int size() const override { return length_; }

    bool push(unsigned char b)
    {
        if (length_ < capacity_ && length_ < limit_) {
            data_[length_++] = b;
            return true;
        }
        return pushSlow(b);
    }

    // Makes room for `total` bytes of data and the terminator, exactly (no doubling). False, with
    // nothing changed, when total passes the limit (the buffer is then over its limit) or memory runs
    // out.
    bool reserve(long long total);
    // Room for `extra` more bytes under the doubling rule.
    bool ensureExtra(long long extra);
    // Sets the length within the capacity (callers that write through data()).
    void setLength(int n) noexcept { length_ = n < 0 ? 0 : (n > capacity_ ? capacity_ : n); }
    // Gives back unused capacity (keeping the terminator's byte).
    void shrinkToFit() noexcept;
    // Writes a NUL after the data, not counted in the length.
    void terminate();

    unsigned char* data() noexcept { return data_; }
    const unsigned char* data() const noexcept { return data_; }
    int length() const noexcept { return length_; }
    int capacity() const noexcept { return capacity_; }
    int limit() const noexcept { return limit_; }
    bool overLimit() const noexcept { return overLimit_; }
    std::string_view view() const noexcept
    {
        return {reinterpret_cast<const char*>(data_), static_cast<size_t>(length_)};
    }

    // Hands the bytes to `target`, which owns them from then on; this buffer is left empty.
    void moveTo(MemBuffer& target) noexcept;
    void swap(GrowBuffer& other) noexcept;

private:
    bool pushSlow(unsigned char b);
    bool resize(long long capacity);

    unsigned char* data_ = nullptr;
    int length_ = 0;
    int capacity_ = 0;
    int limit_ = INT_MAX - 1;
    bool overLimit_ = false;
};
