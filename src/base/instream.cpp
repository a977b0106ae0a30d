/*
 * A cursor over a byte range for reading PDF text. Forward moves skip whitespace, match keywords
 * and search for text within a limit. Backward moves walk over whitespace and digits, to line
 * breaks, and to markers such as %%EOF. Most moves clamp the position to the range first, but a
 * failed backward search can leave it at -1. findHeader narrows the range so that later offsets
 * count from the header.
 */
#include "base/instream.h"

#include <cstring>

InStream::InStream(const char* data, int length) noexcept
    : data_(data)
    , length_(data && length > 0 ? length : 0)
{
}

int InStream::get() noexcept
{
    const int c = at(position_);
    if (c >= 0)
        ++position_;
    return c;
}

void InStream::skip(int n) noexcept
{
    // Summed in long long so that a large n cannot overflow; the result is clamped to 0..length.
    const long long p = static_cast<long long>(clampedPosition()) + n;
    position_ = p < 0 ? 0 : p > length_ ? length_ : static_cast<int>(p);
}

void InStream::skipWhiteSpace() noexcept
{
    position_ = clampedPosition();
    while (isPdfWhiteSpace(at(position_)))
        ++position_;
}

int InStream::skipWhiteSpaceBack() noexcept
{
    const int start = position_;
    while (position_ > 0 && isPdfWhiteSpace(at(position_)))
        --position_;
    return start - position_;
}

int InStream::skipDigitsBack() noexcept
{
    const int start = position_;
    while (position_ >= 1 && at(position_) >= '0' && at(position_) <= '9')
        --position_;
    return start - position_;
}

int InStream::backToLineBreak() noexcept
{
    if (position_ > length_)
        position_ = length_;
    skipWhiteSpaceBack();
    // Unless the byte reached is a carriage return, walks back to the nearest earlier line break
    // and stops on it.
    if (at(position_) != '\r') {
        while (position_ > 0) {
            --position_;
            const int c = at(position_);
            if (c == '\n' || c == '\r')
                break;
        }
    }
    if (position_ <= 0) {
        position_ = 0;
        return -1;
    }
    return position_;
}

const char* InStream::skipToLineEnd() noexcept
{
    position_ = clampedPosition();
    while (position_ < length_ && data_[position_] != '\r' && data_[position_] != '\n')
        ++position_;
    return data_ + (position_ < length_ ? position_ : length_);
}

bool InStream::readKeyword(std::string_view word) noexcept
{
    skipWhiteSpace();
    // Matches a prefix only: "obj" also matches the start of "objx". On a mismatch the whitespace
    // stays skipped.
    if (word.size() > static_cast<size_t>(remaining()))
        return false;
    if (std::memcmp(data_ + position_, word.data(), word.size()) != 0)
        return false;
    position_ += static_cast<int>(word.size());
    return true;
}

bool InStream::findForward(std::string_view text, int limit) noexcept
{
    position_ = clampedPosition();
    const int rest = remaining();
    // A limit of 0 or less searches the rest. With limit 1024 and 5000 bytes left, a match must
    // end within 1024 bytes, and a miss moves the position 1024 on.
    const int span = limit > 0 && limit < rest ? limit : rest;
    const int n = static_cast<int>(text.size());
    if (n > 0) {
        for (int start = position_; start + n <= position_ + span; ++start) {
            if (std::memcmp(data_ + start, text.data(), static_cast<size_t>(n)) == 0) {
                position_ = start + n;
                return true;
            }
        }
    }
    position_ += span;
    return false;
}

bool InStream::findBackward(std::string_view text) noexcept
{
    const int n = static_cast<int>(text.size());
    if (n == 0 || position_ < n)
        return false;
    if (position_ > length_)
        position_ = length_;
    for (int start = position_ - n; start >= 0; --start) {
        if (std::memcmp(data_ + start, text.data(), static_cast<size_t>(n)) == 0) {
            position_ = start + n;
            return true;
        }
    }
    position_ = -1;
    return false;
}

bool InStream::findBackwardFrom(int limit, std::string_view text) noexcept
{
    position_ = limit < length_ ? limit : length_;
    return findBackward(text);
}

bool InStream::findEofMarker() noexcept
{
    position_ = length_;
    return findBackward("%%EOF");
}

bool InStream::findHeader() noexcept
{
    if (!findForward("%PDF-", 1024))
        return false;
    const int start = position_ - 5;
    // With the header at offset 7, data_ moves 7 bytes on and length_ shrinks by 7.
    data_ += start;
    length_ -= start;
    position_ = 0;
    return true;
}

int InStream::nextNonWhite() const noexcept
{
    for (long long i = static_cast<long long>(position_) + 1; i < length_; ++i) {
        const int c = at(i);
        if (c >= 0 && !isPdfWhiteSpace(c))
            return c;
    }
    return -1;
}
