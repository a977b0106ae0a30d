// Breaks the texts of a signature appearance into lines that fit a column and writes them as PDF
// text-showing operators (" (...) Tj T*" per line).
#pragma once

#include <string>
#include <string_view>

class MeasureFont;
class SigFont;

class TextFormatter {
public:
    // `font` measures (null: everything fits); `sigFont` encodes (null: plain PDF strings).
    TextFormatter(const MeasureFont* font, SigFont* sigFont) noexcept : font_(font), sigFont_(sigFont) {}

    // Throws Ex "invalid width" for a width of 0 or less.
    void setWidth(int width);
    std::string formatLines(std::u16string_view text);
    // The next word of the text being laid out; "\n" for a line feed met before any character.
    std::u16string nextWord();
    void emitLines(std::string& out, std::u16string_view line);

private:
    double measure(std::u16string_view text) const noexcept;

    const MeasureFont* font_;
    SigFont* sigFont_;
    int width_ = 1;
    std::u16string_view text_;
    size_t pos_ = 0;
};
