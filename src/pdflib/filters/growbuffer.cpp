/*
 * Implements the growth, limit and handover of a GrowBuffer. ensureExtra checks length plus extra
 * against the limit before allocating and picks a capacity by doubling from 20, while reserve
 * sizes exactly. resize clamps every capacity to limit + 1 and only ever grows it. writeBytes and
 * pushSlow go through ensureExtra, and terminate and shrinkToFit keep the byte after the data.
 */
#include "pdflib/filters/growbuffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
constexpr long long kFirstAllocation = 20;
}

GrowBuffer::~GrowBuffer()
{
    std::free(data_);
}

void GrowBuffer::swap(GrowBuffer& other) noexcept
{
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    std::swap(limit_, other.limit_);
    std::swap(overLimit_, other.overLimit_);
}

// With a limit of 100, a request for 160 becomes 101. If realloc fails, the old block and the
// capacity are left as they were.
bool GrowBuffer::resize(long long capacity)
{
    // The byte after the limit is the terminator's.
    if (capacity > static_cast<long long>(limit_) + 1)
        capacity = static_cast<long long>(limit_) + 1;
    if (capacity <= capacity_)
        return true;
    void* fresh = std::realloc(data_, static_cast<size_t>(capacity));
    if (!fresh)
        return false;
    data_ = static_cast<unsigned char*>(fresh);
    capacity_ = static_cast<int>(capacity);
    return true;
}

bool GrowBuffer::reserve(long long total)
{
    if (total > limit_) {
        overLimit_ = true;
        return false;
    }
    return resize(total + 1);
}

bool GrowBuffer::ensureExtra(long long extra)
{
    const long long needed = static_cast<long long>(length_) + extra;
    if (needed > limit_) {
        overLimit_ = true;
        return false;
    }
    if (needed <= capacity_)
        return true;
    // From an empty buffer, needing 50 bytes takes 20, then 40, then 80. Under a limit of 60,
    // resize clamps that 80 to 61.
    long long next = capacity_ > 0 ? capacity_ : kFirstAllocation;
    while (next < needed)
        next *= 2;
    return resize(next);
}

bool GrowBuffer::pushSlow(unsigned char b)
{
    if (!ensureExtra(1))
        return false;
    data_[length_++] = b;
    return true;
}

bool GrowBuffer::writeBytes(const void* data, int length)
{
    if (length <= 0)
        return true;
    if (!ensureExtra(length))
        return false;
    std::memcpy(data_ + length_, data, static_cast<size_t>(length));
    length_ += length;
    return true;
}

void GrowBuffer::shrinkToFit() noexcept
{
    // Keeps one byte past the length. If realloc fails, the buffer is left as it was.
    if (!data_ || capacity_ <= length_ + 1)
        return;
    if (void* fresh = std::realloc(data_, static_cast<size_t>(length_) + 1)) {
        data_ = static_cast<unsigned char*>(fresh);
        capacity_ = length_ + 1;
    }
}

void GrowBuffer::terminate()
{
    // When there is no spare byte, tries to grow by one; if that fails, no terminator is written.
    if (length_ < capacity_ || resize(static_cast<long long>(length_) + 1))
        if (length_ < capacity_)
            data_[length_] = 0;
}

void GrowBuffer::moveTo(MemBuffer& target) noexcept
{
    // The limit and the over-limit flag stay with this buffer.
    target.adopt(data_, length_, capacity_);
    data_ = nullptr;
    length_ = capacity_ = 0;
}
