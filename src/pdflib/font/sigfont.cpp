/*
 * Builds the subset font's PDF name and turns text into single-byte codes for PDF literal strings,
 * recording each code it uses. It also writes a TrueType subset holding the characters behind
 * those codes. All encodeText calls must come before embed, because embed fixes the subset from
 * the codes recorded so far. getWidth reads the font file that embed keeps, so it needs an embed
 * that got past opening and initialising the file.
 */
#include "pdflib/font/sigfont.h"

#include <algorithm>
#include <cstdlib>

SigFont::SigFont()
{
    description_.faceName = "Arial";
    description_.weight = 0;
    description_.italic = false;
    // makeFaceName reads faceName, weight and italic, so it runs only after they are set, and
    // fontName copies its result.
    makeFaceName();
    description_.fontName = fontName_;
}

SigFont::~SigFont() = default;

namespace {

// A subset tag is six upper-case letters (ISO 32000-1 9.6.4); readers such as pdffonts recognise a
// subset only by it, so letters taken from the face name are raised and anything else becomes "A".
char tagLetter(char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : 'A';
}

} // namespace

void SigFont::makeFaceName()
{
    const std::string& face = description_.faceName;
    const int v = 0; // the description's tag; 0 whenever the name is made
    std::string name = "AA";
    // For "Arial" the letters come from the 'a' before last, the last 'l' and the first 'A', then
    // 'A' for v = 0. That gives "AAALAA+Arial".
    name += tagLetter(face.size() > 2 ? face[face.size() - 2] : 'A');
    name += tagLetter(face.empty() ? 'A' : face.back());
    name += tagLetter(face.empty() ? 'A' : face.front());
    name += static_cast<char>('A' + std::abs(v) % 26);
    name += '+';
    for (char c : face)
        if (c != ' ')
            name += c;
    // Only weights above 600 count as bold, so the constructor's weight of 0 adds no suffix.
    const bool bold = description_.weight > 600;
    if (description_.italic)
        name += bold ? ",BoldItalic" : ",Italic";
    else if (bold)
        name += ",Bold";
    fontName_ = name.substr(0, 100);
}

std::string SigFont::encodeText(std::u16string_view text)
{
    std::string out;
    for (char16_t ch : text) {
        int page = 0;
        // Code 0 means the character has no code in this font, so it is left out of the output.
        const uint8_t code = unicodeToSingleByte(ch, page);
        if (code == 0)
            continue;
        // Line feed, carriage return, parentheses and backslash are escaped so that the bytes stay
        // inside one literal string.
        if (code == 10)
            out += "\\n";
        else if (code == 13)
            out += "\\r";
        else {
            if (code == '(' || code == ')' || code == '\\')
                out += '\\';
            out += static_cast<char>(code);
        }
        // Only the first character seen with each code is kept, so usedCodes_ and usedChars_ stay
        // parallel and hold no duplicates.
        if (std::find(usedCodes_.begin(), usedCodes_.end(), code) == usedCodes_.end()) {
            usedCodes_.push_back(code);
            usedChars_.push_back(ch);
        }
    }
    return out;
}

std::vector<uint8_t> SigFont::embed()
{
    // The previous font file is dropped first, so getWidth throws if this embed fails to open or
    // initialise.
    ff_.reset();
    auto ff = fontFileOpen(description_);
    if (!ff)
        throw PlainTextError("could not create font");
    if (!fontFileInit(*ff)) {
        fontFileClose(std::move(ff));
        throw PlainTextError("fontfileinit  failed12\n");
    }
    std::vector<uint8_t> bytes = fontFileWriteEmbeded(*ff, usedChars_);
    // The font file is kept before the empty check, so getWidth still works after the
    // "fontFileWriteEmbeded failed" throw.
    ff_ = std::move(ff);
    if (bytes.empty())
        throw PlainTextError("fontFileWriteEmbeded failed");
    return bytes;
}

int SigFont::getWidth(int code) const
{
    if (!ff_)
        throw PlainTextError("need ff");
    return fontFileGetCharWidth(*ff_, code);
}
