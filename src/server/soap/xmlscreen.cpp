// The linear pass over a request's XML: markup states for counting, UTF-8 checked byte by byte.
#include "server/soap/xmlscreen.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `i` (its first byte 0x80 or above), or 0 with `skip`
// set to the bytes that make up its longest valid start (at least 1): each such run becomes one
// U+FFFD, as the Unicode standard recommends.
size_t utf8Sequence(const std::string& text, size_t i, size_t& skip)
{
    // Bytes past the end read as 0, which fails every continuation range, so a sequence cut off by
    // the body's end is replaced rather than read beyond it.
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<uint8_t>(text[k]) : 0; };
    const uint8_t lead = byte(i);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    // Leads from 0x80 to 0xC1 and from 0xF5 upward start no sequence: length stays 0 and one byte
    // is skipped.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    }
    skip = 1;
    if (length == 0)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = byte(i + k);
        // Only the second byte has the narrowed range. On a bad byte, skip counts the lead plus
        // the continuations accepted so far: 0xE2 0x82 then 'A' gives skip 2, so one replacement
        // covers two bytes and 'A' is read next.
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
            return 0;
        skip = k + 1;
    }
    return length;
}

// A character reference at `i` ("&#...;") whose value is 0; its length, else 0.
size_t nulReference(const std::string& text, size_t i)
{
    if (text.compare(i, 2, "&#") != 0)
        return 0;
    size_t k = i + 2;
    if (k < text.size() && (text[k] == 'x' || text[k] == 'X'))
        ++k;
    const size_t digits = k;
    while (k < text.size() && text[k] == '0')
        ++k;
    // Needs at least one zero and then ';': "&#0;" gives 4 and "&#x00;" gives 6. "&#x;", "&#10;"
    // and "&#01;" give 0 and are copied as they are.
    return k > digits && k < text.size() && text[k] == ';' ? k + 1 - i : 0;
}

// A state machine over markup that appends to out_ when it is not null. With null it only reads
// and notes in rewrite_ whether anything would change, so one class serves both passes of
// screenXmlBody.
class Screen {
public:
    Screen(const std::string& body, const XmlLimits& limits, size_t maxBytes, std::string* out)
        : in_(body), limits_(limits), maxBytes_(maxBytes), out_(out)
    {
    }

    // One pass; `needsRewrite()` after a clean pass without an output says a second one must write.
    XmlScreening run()
    {
        size_t i = 0;
        while (i < in_.size() && result_.ok) {
            const auto c = static_cast<uint8_t>(in_[i]);
            if (c >= 0x80) {
                size_t skip = 1;
                const size_t length = utf8Sequence(in_, i, skip);
                // A valid sequence equal to kNulMark or its neighbour is replaced too, so a
                // literal kNulMark in a request cannot pass for a NUL.
                const bool noncharacter = length == 3 && in_.compare(i, 2, "\xEF\xBF") == 0
                                          && static_cast<uint8_t>(in_[i + 2]) >= 0xBE;
                if (length == 0 || noncharacter) {
                    replace(kReplacement);
                    // A replacement can lengthen the output, turning one stray byte into three. A
                    // NUL turned into kNulMark is only checked at the end of the pass.
                    checkGrowth();
                    i += length == 0 ? skip : length;
                } else {
                    copy(i, length);
                    i += length;
                }
                continue;
            }
            // A raw NUL becomes kNulMark in every state, markup included.
            if (c == 0) {
                replace(kNulMark);
                ++i;
                continue;
            }
            i = step(i);
        }
        if (result_.ok)
            checkGrowth();
        return result_;
    }

    bool needsRewrite() const { return rewrite_; }

private:
    enum class State { Text, StartTag, EndTag, Comment, CData, Instruction, Declaration };

    void copy(size_t i, size_t n)
    {
        if (out_)
            out_->append(in_, i, n);
    }
    void replace(std::string_view with)
    {
        rewrite_ = true;
        if (out_)
            out_->append(with);
    }
    void checkGrowth()
    {
        // Only a pass with output can exceed maxBytes, so the reading pass never refuses with 413.
        if (out_ && out_->size() > maxBytes_)
            refuse(413, "The request is larger than the web service accepts once its text is made valid");
    }
    void refuse(int status, std::string reason)
    {
        result_.ok = false;
        result_.status = status;
        result_.reason = std::move(reason);
    }
    bool at(size_t i, std::string_view text) const { return in_.compare(i, text.size(), text) == 0; }

    // One ASCII byte (or a markup opening or a reference that starts there); the next position.
    size_t step(size_t i)
    {
        const char c = in_[i];
        switch (state_) {
        case State::Text:
            if (c == '<')
                return openMarkup(i);
            if (c == '&')
                return reference(i);
            break;
        case State::StartTag:
            // Inside quotes only the closing quote and references matter, so '=' or '>' in a value
            // neither counts as an attribute nor ends the tag.
            if (quote_) {
                if (c == quote_)
                    quote_ = 0;
                else if (c == '&')
                    return reference(i);
            } else if (c == '"' || c == '\'') {
                quote_ = c;
            } else if (c == '=') {
                // Attributes are counted by '=' outside quotes, so <a x='1' y='2'> counts 2.
                if (++attributes_ > limits_.maxAttributes)
                    refuse(400, "An element of the request has more than " + std::to_string(limits_.maxAttributes)
                                    + " attributes");
            } else if (c == '>') {
                state_ = State::Text;
                // previous_ is the last non-blank character outside quotes, so "<a/>" and "<a
                // x='1' / >" close themselves and leave the depth unchanged.
                if (previous_ != '/' && ++depth_ > limits_.maxDepth)
                    refuse(400, "The request's XML nests deeper than " + std::to_string(limits_.maxDepth)
                                    + " elements");
            }
            if (!quote_ && c != ' ' && c != '\t' && c != '\r' && c != '\n')
                previous_ = c;
            break;
        case State::EndTag:
            // End tags lower the depth without checking names; the floor at 0 keeps a stray "</a>"
            // from wrapping the unsigned count.
            if (c == '>') {
                state_ = State::Text;
                if (depth_ > 0)
                    --depth_;
            }
            break;
        case State::Comment:
            // These are copied byte by byte up to their closing text; '<' and '&' inside them are
            // neither markup nor references.
            return closeAt(i, "-->");
        case State::CData:
            return closeAt(i, "]]>");
        case State::Instruction:
            return closeAt(i, "?>");
        case State::Declaration:
            if (c == '>')
                state_ = State::Text;
            break;
        }
        copy(i, 1);
        return i + 1;
    }

    size_t openMarkup(size_t i)
    {
        size_t length = 1;
        // Longer openings are tested first, since "<!--", "<![CDATA[" and "<!DOCTYPE" all start
        // with "<!".
        if (at(i, "<!--"))
            state_ = State::Comment, length = 4;
        else if (at(i, "<![CDATA["))
            state_ = State::CData, length = 9;
        else if (at(i, "<!DOCTYPE") || at(i, "<!doctype"))
            refuse(400, "The request carries a document type declaration");
        else if (at(i, "<!"))
            state_ = State::Declaration, length = 2;
        else if (at(i, "<?"))
            state_ = State::Instruction, length = 2;
        else if (at(i, "</"))
            state_ = State::EndTag, length = 2;
        else
            state_ = State::StartTag, attributes_ = 0, quote_ = 0, previous_ = '<';
        copy(i, length);
        return i + length;
    }

    size_t closeAt(size_t i, std::string_view end)
    {
        if (at(i, end)) {
            state_ = State::Text;
            copy(i, end.size());
            return i + end.size();
        }
        copy(i, 1);
        return i + 1;
    }

    size_t reference(size_t i)
    {
        if (const size_t length = nulReference(in_, i)) {
            replace(kNulMark);
            return i + length;
        }
        copy(i, 1);
        return i + 1;
    }

    const std::string& in_;
    const XmlLimits& limits_;
    size_t maxBytes_;
    std::string* out_;
    XmlScreening result_;
    State state_ = State::Text;
    // depth_ counts open elements. attributes_ counts the current start tag's '=' signs, and
    // quote_ holds the open quote character (0 outside one).
    size_t depth_ = 0;
    size_t attributes_ = 0;
    char quote_ = 0;
    char previous_ = 0;
    bool rewrite_ = false;
};

} // namespace

XmlScreening screenXmlBody(std::string& body, const XmlLimits& limits, size_t maxBytes)
{
    // Most requests are clean: the first pass only reads, and a copy is made only when needed.
    Screen check(body, limits, maxBytes, nullptr);
    XmlScreening result = check.run();
    // A refusal or a clean first pass leaves body untouched, with no copy made.
    if (!result.ok || !check.needsRewrite())
        return result;
    std::string rewritten;
    // Room for one-eighth growth up front; more only reallocates.
    rewritten.reserve(body.size() + body.size() / 8);
    result = Screen(body, limits, maxBytes, &rewritten).run();
    // body is swapped only when the writing pass also succeeds, so a 413 leaves the original as it
    // was.
    if (result.ok)
        body.swap(rewritten);
    return result;
}
