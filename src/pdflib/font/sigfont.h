// The font of the signature appearance: a single-byte TrueType subset of Arial holding the glyphs of
// the characters drawn so far.
#pragma once

#include "pdflib/font/fontfile.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A failure reported as its bare message text (the signature code passes these on unchanged).
class PlainTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SigFont {
public:
    SigFont();
    ~SigFont();
    SigFont(const SigFont&) = delete;
    SigFont& operator=(const SigFont&) = delete;

    // The text as the bytes of a PDF literal string body, in the font's codes; characters without a
    // code are left out. Records the codes used.
    std::string encodeText(std::u16string_view text);
    // The subset font for the codes used so far. Throws PlainTextError.
    std::vector<uint8_t> embed();
    // Advance of a code in thousandths of the em; needs embed() first (PlainTextError "need ff").
    int getWidth(int code) const;
    const std::string& fontName() const noexcept { return fontName_; }
    const std::vector<uint8_t>& usedCodes() const noexcept { return usedCodes_; }

private:
    void makeFaceName();

    FontDescription description_;
    std::vector<uint8_t> usedCodes_;
    std::u16string usedChars_; // the character first drawn with each used code
    std::string fontName_;
    std::unique_ptr<FontFile> ff_;
};
