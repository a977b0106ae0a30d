// InStream: a read cursor over bytes it does not own, with the scanners the reader uses to find the
// header, keywords and the end-of-file marker. Every access is bounds-checked: no scanner reads
// before or after the data, whatever the position (which is -1 after a failed backward search).
#pragma once

#include <string_view>

// PDF white space as the reader sees it: CR, LF, TAB and SPACE only.
constexpr bool isPdfWhiteSpace(int c) noexcept
{
    return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

class InStream {
public:
    InStream(const char* data, int length) noexcept;
    virtual ~InStream() = default;

    const char* data() const noexcept { return data_; }
    int length() const noexcept { return length_; }
    int position() const noexcept { return position_; }
    void setPosition(int position) noexcept { position_ = position; }
    bool atEnd() const noexcept { return position_ >= length_; }
    int remaining() const noexcept { return position_ >= length_ ? 0 : length_ - clampedPosition(); }

    // The byte at position + offset, or -1 when that lies outside the data.
    int peek(int offset = 0) const noexcept { return at(static_cast<long long>(position_) + offset); }
    // The byte at position, consumed; -1 at the end.
    int get() noexcept;
    void skip(int n) noexcept;
    void skipWhiteSpace() noexcept;

    int skipWhiteSpaceBack() noexcept;
    int skipDigitsBack() noexcept;
    // Back over white space, then (unless that stopped on a CR) back to the previous line break.
    // Returns the new position, or -1 when it reached the start of the data.
    int backToLineBreak() noexcept;
    // Advances to the next CR or LF (or the end) and returns a pointer to it.
    const char* skipToLineEnd() noexcept;
    // Consumes white space, then `word` when the data continues with it (a prefix match).
    bool readKeyword(std::string_view word) noexcept;
    // Searches the next min(limit, remaining) bytes (limit 0: all). Found: position just after the
    // match. Not found: position past the searched span.
    bool findForward(std::string_view text, int limit = 0) noexcept;
    // The match must end at or before position. Found: position just after it. Not found: -1 (or
    // unchanged when position is smaller than the text).
    bool findBackward(std::string_view text) noexcept;
    bool findBackwardFrom(int limit, std::string_view text) noexcept;
    // Position just after the last "%%EOF" of the data.
    bool findEofMarker() noexcept;
    // Finds "%PDF-" in the next 1,024 bytes and re-bases the data so that its "%" is offset 0.
    bool findHeader() noexcept;
    // The first byte after position (position itself skipped) that is not white space, or -1.
    int nextNonWhite() const noexcept;

private:
    int at(long long i) const noexcept
    {
        return i >= 0 && i < length_ ? static_cast<unsigned char>(data_[i]) : -1;
    }
    int clampedPosition() const noexcept { return position_ < 0 ? 0 : position_; }

    const char* data_;
    int position_ = 0;
    int length_;
};
