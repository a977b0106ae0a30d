/*
 * Lays text out in lines narrower than width_ points, measured with the MeasureFont. Each line is
 * written as a text-showing operator, encoded through SigFont when there is one. formatLines
 * stores the text in text_ and pos_ and pulls words from it with nextWord, so nextWord only has
 * text to read during a formatLines call. Without a setWidth call the width stays at 1.
 */
#include "pdflib/font/textformatter.h"

#include "base/ex.h"
#include "pdflib/font/measurefont.h"
#include "pdflib/font/sigfont.h"
#include "pdflib/model/pdfstring.h"

#include <algorithm>

namespace {
constexpr const char* kSrc = "textformatter";
}

void TextFormatter::setWidth(int width)
{
    if (width <= 0)
        throw Ex(kSrc, 76, "invalid width");
    width_ = width;
}

double TextFormatter::measure(std::u16string_view text) const noexcept
{
    return font_ ? font_->textWidth(text) : -1;
}

std::u16string TextFormatter::nextWord()
{
    // Leading spaces are skipped, and a line feed right after them is returned alone as "\n".
    while (pos_ < text_.size() && text_[pos_] == u' ')
        ++pos_;
    if (pos_ < text_.size() && text_[pos_] == u'\n') {
        ++pos_;
        return u"\n";
    }
    std::u16string word;
    while (pos_ < text_.size()) {
        char16_t c = text_[pos_];
        if (c == u'\n')
            break; // left for the next call
        // A space ends the word and is consumed. A line feed is not consumed, so it comes back as
        // its own word on the next call.
        ++pos_;
        if (c == u' ')
            break;
        word.push_back(c);
    }
    return word;
}

void TextFormatter::emitLines(std::string& out, std::u16string_view line)
{
    // Appends, not operator+ chains: gcc 12 at -O2 reports a false -Wrestrict on the latter.
    if (sigFont_) {
        out += " (";
        out += sigFont_->encodeText(line);
        out += ") Tj T*";
    } else {
        out += ' ';
        out += PdfString::fromWide(line);
        out += " Tj T*";
    }
}

std::string TextFormatter::formatLines(std::u16string_view text)
{
    text_ = text;
    pos_ = 0;
    std::string out;
    std::u16string line;
    // An empty word comes only when the text is used up, since spaces are skipped first, so it
    // ends the loop.
    for (std::u16string word = nextWord(); !word.empty(); word = nextWord()) {
        if (word == u"\n") {
            // A line feed on an empty line still moves down one line with a bare T*.
            if (line.empty())
                out += " T*";
            else
                emitLines(out, line);
            line.clear();
            continue;
        }
        std::u16string candidate = line.empty() ? word : line + u" " + word;
        if (measure(candidate) < width_) {
            line = std::move(candidate);
            continue;
        }
        // With a width of 100 and the line "ab", a word measuring 150 becomes "ab word" and is
        // then cut into pieces from its start.
        if (measure(word) >= width_)
            word = line + u" " + word; // a word too wide for any line is broken together with the line
        else if (!line.empty())
            emitLines(out, line);
        // Break by characters: each piece is the longest start that fits, at least one character.
        size_t n = 1;
        while (measure(word) >= width_) {
            if (measure(std::u16string_view(word).substr(0, n)) >= width_) {
                // Once the first n characters no longer fit, the n - 1 before them are written.
                // Example: if 4 characters are too wide and 3 fit, 3 go out. If a single character
                // is already too wide, it is written anyway so that the loop moves on.
                const size_t k = std::max<size_t>(n - 1, 1);
                emitLines(out, std::u16string_view(word).substr(0, k));
                word.erase(0, k);
                n = 1;
            } else {
                ++n;
            }
        }
        // What remains fits, and it starts the next line.
        line = std::move(word);
    }
    if (!line.empty())
        emitLines(out, line);
    // Cleared so that text_ does not point into the caller's text after the return.
    text_ = {};
    return out;
}
