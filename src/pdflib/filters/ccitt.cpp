// Rows are decoded as lists of changing elements (T.4 4.2.1.3.1: the positions where the colour
// changes, the first one white to black), which is what two-dimensional coding refers to on the
// previous row; a finished row is then painted into the output. All state lives in one
// CcittDecoder per call.
#include "pdflib/filters/ccitt.h"

#include "pdflib/filters/ccittcodes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Reads bits most significant first. Past the end of the data everything reads as 0, but no code
// is taken from there: a code is only used when all its bits are in the data.
class BitReader {
public:
    BitReader(const unsigned char* data, int length) noexcept
        : data_(data)
        , bits_(static_cast<long long>(length > 0 ? length : 0) * 8)
    {
    }

    long long left() const noexcept { return bits_ - position_; }

    // The next n bits (n at most 25).
    unsigned peek(int n) const noexcept
    {
        unsigned value = 0;
        long long byte = position_ >> 3;
        const int skip = static_cast<int>(position_ & 7);
        for (int got = 0; got < n + skip; got += 8, ++byte)
            value = value << 8 | (byte < bits_ / 8 ? data_[byte] : 0u);
        const int total = ((n + skip + 7) / 8) * 8;
        return (value >> (total - skip - n)) & ((1u << n) - 1);
    }

    void skip(long long n) noexcept { position_ = std::min(bits_, position_ + n); }
    void alignToByte() noexcept { skip((8 - (position_ & 7)) & 7); }

    // Skips 0 bits up to the next 1 bit (not taken); their count, or -1 when the data ends first.
    long long skipZeros() noexcept
    {
        long long zeros = 0;
        while (position_ < bits_) {
            if ((position_ & 7) == 0 && position_ + 8 <= bits_ && data_[position_ >> 3] == 0) {
                position_ += 8;
                zeros += 8;
                continue;
            }
            if (peek(1))
                return zeros;
            ++position_;
            ++zeros;
        }
        return -1;
    }

private:
    const unsigned char* data_;
    long long bits_;
    long long position_ = 0;
};

// Why a row or the whole decode ended.
enum class Step {
    Ok,           // the row is complete
    EndOfLine,    // an end-of-line code inside a row (Group 3): the row is cut short, the next one follows
    EndOfData,    // the data ran out
    EndOfBlock,   // end of facsimile block (Group 4) or return to control (Group 3)
    Uncompressed, // the uncompressed-mode extension
    Damaged,      // bits that are no code, or a code that points outside the row
};

enum class Mode { Pass, Horizontal, Vertical, EndOfLine, Uncompressed, Bad };

constexpr int kWhite = 0;
constexpr int kBlack = 1;
// Eleven 0 bits and a 1 make an end-of-line code; no run-length or mode code starts with eight 0 bits.
constexpr int kEolZeros = 11;

class CcittDecoder {
public:
    CcittDecoder(const CcittParams& params, const unsigned char* data, int length, GrowBuffer& out)
        : p_(params)
        , in_(data, length)
        , out_(out)
        , rowBytes_((static_cast<long long>(params.columns) + 7) / 8)
        , twoDimensionalRun_(params.k - 1LL)
    {
    }

    bool run()
    {
        if (p_.columns < 1 || p_.height < 0)
            return false;
        // A row that cannot fit is refused before any is decoded: huge /Columns cost nothing.
        if (p_.height > 0 && !out_.reserve(std::min<long long>(rowBytes_, out_.limit() + 1LL)))
            return false;
        while (rows_ < p_.height) {
            started_ = false;
            const Step step = p_.k < 0 ? groupFourRow() : groupThreeRow();
            if (started_ && !emitRow())
                return false;
            // An end-of-line code cuts a row short and the next row starts with it; one that comes
            // before any code of the row was not taken at the row's start, and would come again.
            if (step != Step::Ok && (step != Step::EndOfLine || !started_))
                break;
        }
        return true;
    }

private:
    // Group 4: every row two-dimensional, against the row above (all white above the first).
    Step groupFourRow()
    {
        if (p_.encodedByteAlign)
            in_.alignToByte();
        return twoDimensionalRow();
    }

    // Group 3: optional end-of-line codes before the row. With K > 0 each one is followed by the
    // tag bit that tells a one-dimensional row (1) from a two-dimensional one (0); a row without
    // one has no tag, and is one-dimensional when K - 1 two-dimensional rows came before it (the
    // most T.4 4.2.1 allows; the first row is one-dimensional).
    Step groupThreeRow()
    {
        // Without end-of-line codes an aligned row starts at the next byte. With them the fill bits
        // stand before the end-of-line code (T.4 4.1.3), whose scan passes over them.
        if (p_.encodedByteAlign && !p_.endOfLine)
            in_.alignToByte();
        int eols = 0;
        int tag = -1;
        while (in_.peek(8) == 0) {
            const long long zeros = in_.skipZeros();
            if (zeros < 0)
                return Step::EndOfData;
            if (zeros < kEolZeros)
                return Step::Damaged;
            in_.skip(1);
            ++eols;
            if (p_.k > 0) {
                if (in_.left() < 1)
                    return Step::EndOfData;
                tag = static_cast<int>(in_.peek(1));
                in_.skip(1);
            }
            // The row before ended with its own end-of-line code: a second one in a row starts the
            // return to control that closes the data.
            if (eols >= 2 && rows_ > 0 && p_.endOfBlock)
                return Step::EndOfBlock;
        }
        const bool twoDimensional = p_.k > 0 && (tag >= 0 ? tag == 0 : twoDimensionalRun_ < p_.k - 1);
        twoDimensionalRun_ = twoDimensional ? twoDimensionalRun_ + 1 : 0;
        return twoDimensional ? twoDimensionalRow() : oneDimensionalRow();
    }

    // T.4 4.1: runs of alternating colour, white first, each make-up codes and a terminating code.
    Step oneDimensionalRow()
    {
        startRow();
        int colour = kWhite;
        while (a0_ < p_.columns) {
            long long runLength = 0;
            const Step step = readRun(colour, runLength);
            if (step != Step::Ok)
                return endRowEarly(step, colour);
            a0_ = static_cast<int>(std::min<long long>(a0_ + runLength, p_.columns));
            addChange(a0_);
            colour ^= 1;
        }
        return finishRow();
    }

    // T.4 4.2 and T.6: each changing element coded from a0 and the changing elements b1, b2 of
    // the row above. a0 starts on an imaginary white pixel before the first.
    Step twoDimensionalRow()
    {
        startRow();
        a0_ = -1;
        int colour = kWhite;
        size_t b = 0;
        while (a0_ < p_.columns) {
            // b1: the first changing element above, right of a0, to the colour opposite a0's; the
            // changing elements alternate colour, white to black at even positions.
            b = b > 0 ? b - 1 : 0;
            while (reference(b) <= a0_ || static_cast<int>(b & 1) != colour) {
                if (b >= reference_.size())
                    break;
                ++b;
            }
            const int b1 = reference(b);
            const int b2 = reference(b + 1);
            int offset = 0;
            const Mode mode = readMode(offset);
            if (mode == Mode::EndOfLine)
                return endRowEarly(p_.k < 0 ? Step::EndOfBlock : Step::EndOfLine, colour);
            if (mode == Mode::Uncompressed)
                return endRowEarly(Step::Uncompressed, colour);
            if (mode == Mode::Bad)
                return endRowEarly(in_.left() <= 0 ? Step::EndOfData : Step::Damaged, colour);
            started_ = true;
            const int start = std::max(a0_, 0);
            if (mode == Mode::Pass) {
                a0_ = b2;
            } else if (mode == Mode::Horizontal) {
                long long first = 0;
                long long second = 0;
                Step step = readRun(colour, first);
                if (step == Step::Ok)
                    step = readRun(colour ^ 1, second);
                if (step != Step::Ok)
                    return endRowEarly(step, colour);
                const int a1 = static_cast<int>(std::min<long long>(start + first, p_.columns));
                const int a2 = static_cast<int>(std::min<long long>(a1 + second, p_.columns));
                addChange(a1);
                addChange(a2);
                a0_ = a2;
            } else {
                const int a1 = std::min(b1 + offset, p_.columns);
                if (a1 < start)
                    return endRowEarly(Step::Damaged, colour);
                addChange(a1);
                a0_ = a1;
                colour ^= 1;
            }
        }
        return finishRow();
    }

    int reference(size_t i) const noexcept { return i < reference_.size() ? reference_[i] : p_.columns; }

    // T.4 Table 4 / T.6 Table 1: the mode codes (bits as read).
    Mode readMode(int& offset)
    {
        const unsigned ahead = in_.peek(7);
        int bits = 0;
        Mode mode = Mode::Vertical;
        if (ahead & 0x40) {
            bits = 1; // 1: vertical 0
        } else if ((ahead >> 4) == 0b011 || (ahead >> 4) == 0b010) {
            bits = 3;
            offset = (ahead >> 4) == 0b011 ? 1 : -1;
        } else if ((ahead >> 4) == 0b001) {
            bits = 3;
            mode = Mode::Horizontal;
        } else if ((ahead >> 3) == 0b0001) {
            bits = 4;
            mode = Mode::Pass;
        } else if ((ahead >> 1) == 0b000011 || (ahead >> 1) == 0b000010) {
            bits = 6;
            offset = (ahead >> 1) == 0b000011 ? 2 : -2;
        } else if (ahead == 0b0000011 || ahead == 0b0000010) {
            bits = 7;
            offset = ahead == 0b0000011 ? 3 : -3;
        } else if (ahead == 0b0000001) {
            // 0000001111 enters uncompressed mode; other extensions are not defined for fax data.
            if (in_.left() < 10)
                return Mode::Bad;
            return in_.peek(10) == 0b0000001111 ? Mode::Uncompressed : Mode::Bad;
        } else if (in_.peek(kEolZeros) == 0) {
            return Mode::EndOfLine; // an end-of-line code, the end of the block, or 0 bits to the end
        } else {
            return Mode::Bad; // seven to ten 0 bits and a 1
        }
        if (in_.left() < bits)
            return Mode::Bad;
        in_.skip(bits);
        return mode;
    }

    // A run of one colour: make-up codes while they come, then a terminating code.
    Step readRun(int colour, long long& runLength)
    {
        runLength = 0;
        for (;;) {
            const ccitt::RunCode& code = ccitt::runCode(colour == kBlack, in_.peek(ccitt::kRunLookahead));
            if (code.bits == 0) {
                if (in_.peek(8) != 0)
                    return Step::Damaged;
                // Eight 0 bits: an end-of-line code, fill before one, or the zeros that pad the end.
                return in_.left() < kEolZeros + 1 ? Step::EndOfData : Step::EndOfLine;
            }
            if (in_.left() < code.bits)
                return Step::EndOfData;
            in_.skip(code.bits);
            started_ = true;
            // Make-up codes beyond the row are bad data, but must not overflow the sum.
            runLength = std::min<long long>(runLength + code.run, p_.columns + 1LL);
            if (code.run < 64)
                return Step::Ok;
        }
    }

    void startRow()
    {
        coding_.clear();
        a0_ = 0;
    }

    // A change at the position of the last one undoes it: runs of length 0 leave no trace.
    void addChange(int position)
    {
        if (!coding_.empty() && coding_.back() == position)
            coding_.pop_back();
        else
            coding_.push_back(position);
    }

    // A row cut short is white from where its data stops; it only counts when it has any data.
    Step endRowEarly(Step why, int colour)
    {
        if (!started_)
            return why;
        if (colour == kBlack)
            addChange(std::max(a0_, 0));
        finishRow();
        return why;
    }

    Step finishRow()
    {
        while (!coding_.empty() && coding_.back() >= p_.columns)
            coding_.pop_back();
        reference_.swap(coding_);
        return Step::Ok;
    }

    // Paints the finished row (now the reference row) into the output.
    bool emitRow()
    {
        if (!out_.ensureExtra(rowBytes_))
            return false;
        unsigned char* row = out_.data() + out_.length();
        const unsigned char white = p_.blackIs1 ? 0x00 : 0xFF;
        std::memset(row, white, static_cast<size_t>(rowBytes_));
        for (size_t i = 0; i < reference_.size(); i += 2)
            paintBlack(row, reference_[i], i + 1 < reference_.size() ? reference_[i + 1] : p_.columns);
        out_.setLength(out_.length() + static_cast<int>(rowBytes_));
        ++rows_;
        return true;
    }

    void paintBlack(unsigned char* row, int from, int to) const noexcept
    {
        const bool setBits = p_.blackIs1;
        auto paint = [&](int byte, unsigned char mask) {
            row[byte] = setBits ? static_cast<unsigned char>(row[byte] | mask)
                                : static_cast<unsigned char>(row[byte] & ~mask);
        };
        while (from < to && (from & 7) != 0) {
            paint(from >> 3, static_cast<unsigned char>(0x80 >> (from & 7)));
            ++from;
        }
        const int whole = (to - from) / 8;
        if (whole > 0) {
            std::memset(row + (from >> 3), setBits ? 0xFF : 0x00, static_cast<size_t>(whole));
            from += whole * 8;
        }
        for (; from < to; ++from)
            paint(from >> 3, static_cast<unsigned char>(0x80 >> (from & 7)));
    }

    const CcittParams& p_;
    BitReader in_;
    GrowBuffer& out_;
    long long rowBytes_;
    std::vector<int> reference_; // the row above, as changing elements; empty: all white
    std::vector<int> coding_;    // the row being decoded
    int a0_ = 0;
    int rows_ = 0;
    // Two-dimensional rows since the last one-dimensional one; K - 1 at first, so that the first row
    // is one-dimensional.
    long long twoDimensionalRun_;
    bool started_ = false;
};

} // namespace

bool ccittFaxDecode(const CcittParams& params, const unsigned char* data, int length, GrowBuffer& out)
{
    out.setLength(0);
    return CcittDecoder(params, data, length, out).run();
}
