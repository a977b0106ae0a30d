// Byte sinks: WriteBytes, the abstract sink every writer, encoder and cipher writes into, and
// MemBuffer, the growable memory sink.
#pragma once

#include "base/text.h"

#include <cstdint>
#include <string_view>

class WriteBytes {
public:
    virtual ~WriteBytes() = default;
    // Appends `length` bytes; false when the sink could not take them.
    virtual bool writeBytes(const void* data, int length) = 0;
    virtual char lastByte() const = 0;
    virtual int size() const = 0;

    bool write(std::string_view text) { return writeBytes(text.data(), static_cast<int>(text.size())); }
};

// printf into a sink: the whole formatted text, without its NUL.
bool writef(WriteBytes& sink, const char* format, ...) RQ_PRINTF(2, 3);

class MemBuffer : public WriteBytes {
public:
    MemBuffer() = default;
    explicit MemBuffer(int capacity) { initWithCapacity(capacity); }
    ~MemBuffer() override;

    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    MemBuffer(MemBuffer&& other) noexcept;
    MemBuffer& operator=(MemBuffer&& other) noexcept;

    // Allocates `capacity` bytes at once; false (and an empty buffer) when that fails.
    bool initWithCapacity(int capacity);

    // Grows by half again when full. A growth that fails leaves the buffer empty and failed: this and
    // every later write return false until reset, so a caller can never end with output that silently
    // lacks a piece.
    bool writeBytes(const void* data, int length) override;
    char lastByte() const override { return lastByte_; }
    int size() const override { return size_; }

    // Empties the buffer (clearing a failure) and, for n > 0, reserves n * 3 / 2 bytes.
    void reset(int n = 0);

    // Lets the buffer show bytes it does not own (a stream's undecoded data, say). They must outlive
    // it; a later write copies them into memory of its own first.
    void borrow(const unsigned char* data, int size) noexcept;
    // Takes over memory from malloc/realloc holding `size` bytes in `capacity`.
    void adopt(unsigned char* data, int size, int capacity) noexcept;
    bool ownsData() const noexcept { return ownsData_; }

    int capacity() const noexcept { return capacity_; }
    bool failed() const noexcept { return failed_; }
    unsigned char* data() noexcept { return data_; }
    const unsigned char* data() const noexcept { return data_; }
    std::string_view view() const noexcept
    {
        return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
    }

    void swap(MemBuffer& other) noexcept;

private:
    void release() noexcept;
    bool reserveTotal(long long total);

    char lastByte_ = 0;
    unsigned char* data_ = nullptr;
    int size_ = 0;
    int capacity_ = 0;
    bool ownsData_ = true;
    bool failed_ = false;
};
