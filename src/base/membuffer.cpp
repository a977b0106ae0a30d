/*
 * Implements the growable memory sink. Every path that needs owned memory (initWithCapacity,
 * reset, writeBytes) goes through reserveTotal, which reallocs owned memory or copies borrowed
 * bytes into a fresh block. Every re-initialiser calls release first, so the old block is freed
 * only when it is owned. A failed growth empties the buffer and sets failed_, which
 * initWithCapacity, reset, borrow and adopt clear.
 */
#include "base/membuffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

bool writef(WriteBytes& sink, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformatText(format, args);
    va_end(args);
    return sink.write(text);
}

MemBuffer::~MemBuffer()
{
    release();
}

MemBuffer::MemBuffer(MemBuffer&& other) noexcept
{
    swap(other);
}

MemBuffer& MemBuffer::operator=(MemBuffer&& other) noexcept
{
    if (this != &other) {
        // Moving through a temporary leaves `other` empty, and this buffer's old block is freed
        // when tmp is destroyed instead of passing to `other`, as a plain swap would.
        MemBuffer tmp;
        tmp.swap(other);
        swap(tmp);
    }
    return *this;
}

void MemBuffer::swap(MemBuffer& other) noexcept
{
    std::swap(lastByte_, other.lastByte_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(ownsData_, other.ownsData_);
    std::swap(failed_, other.failed_);
}

void MemBuffer::release() noexcept
{
    if (ownsData_)
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    lastByte_ = 0;
    // An emptied buffer counts as owning its null block, so the next reserveTotal reallocs from
    // null and copies nothing.
    ownsData_ = true;
}

bool MemBuffer::initWithCapacity(int capacity)
{
    release();
    failed_ = false;
    return capacity <= 0 || reserveTotal(capacity);
}

void MemBuffer::reset(int n)
{
    release();
    failed_ = false;
    // For n = 10 this reserves 15 bytes. The product is taken in long long, so n near INT_MAX
    // gives a total above INT_MAX, which reserveTotal refuses, and the buffer is left empty but
    // not failed.
    if (n > 0 && !reserveTotal(static_cast<long long>(n) * 3 / 2))
        release();
}

void MemBuffer::borrow(const unsigned char* data, int size) noexcept
{
    release();
    failed_ = false;
    data_ = const_cast<unsigned char*>(data);
    size_ = data ? size : 0;
    capacity_ = size_;
    ownsData_ = false;
    lastByte_ = size_ > 0 ? static_cast<char>(data_[size_ - 1]) : 0;
}

void MemBuffer::adopt(unsigned char* data, int size, int capacity) noexcept
{
    release();
    failed_ = false;
    data_ = data;
    size_ = data ? size : 0;
    capacity_ = data ? capacity : 0;
    lastByte_ = size_ > 0 ? static_cast<char>(data_[size_ - 1]) : 0;
}

bool MemBuffer::reserveTotal(long long total)
{
    if (total > INT_MAX)
        return false;
    void* fresh = std::realloc(ownsData_ ? data_ : nullptr, static_cast<size_t>(total));
    if (!fresh)
        return false;
    if (!ownsData_ && size_ > 0)
        std::memcpy(fresh, data_, static_cast<size_t>(size_));
    data_ = static_cast<unsigned char*>(fresh);
    capacity_ = static_cast<int>(total);
    ownsData_ = true;
    return true;
}

bool MemBuffer::writeBytes(const void* data, int length)
{
    if (failed_)
        return false;
    if (length <= 0)
        return true;
    const long long needed = static_cast<long long>(size_) + length;
    if (needed > capacity_) {
        // Size 100 plus 20 new bytes needs 120, so 180 are reserved; near INT_MAX only the exact
        // need is asked for.
        long long grown = needed * 3 / 2;
        if (grown > INT_MAX)
            grown = needed;
        if (!reserveTotal(grown)) {
            // realloc leaves the old block allocated when it fails, and release frees it (or drops
            // borrowed bytes).
            release();
            failed_ = true;
            return false;
        }
    }
    std::memcpy(data_ + size_, data, static_cast<size_t>(length));
    size_ += length;
    lastByte_ = static_cast<char>(data_[size_ - 1]);
    return true;
}
