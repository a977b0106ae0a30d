// The visible signature's appearance: the columns of name, picture and text in the widget's box,
// the text block, and the rotation that keeps the appearance upright on a turned page.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct SignatureRequest;

// Text flags of a request (sigTextFlags).
enum SigTextFlag : uint16_t {
    kSigTextName = 0x01,
    kSigTextDistinguishedName = 0x02,
    kSigTextLocation = 0x04,
    kSigTextReason = 0x08,
    kSigTextDateTime = 0x10,
    kSigTextNameColumn = 0x20,
    kSigTextDate = 0x40,
    kSigTextTime = 0x80,
};

// Where the parts of the appearance go, in points. The box is boxWidth x height; the picture is
// imageWidth wide (and sets height once it stands beside the texts).
struct AppearanceLayout {
    int imageWidth = 0;
    float aspect = 1; // picture pixel width / height
    int height = 0;
    int boxWidth = 0;
    bool imageAsBackground = false;
    int textOffsetX = 0;
    int textOffsetY = 0;
    bool hasName = false;
    int nameWidth = 0;
    bool hasImage = false;
    int imageX = 0;
    bool hasText = false;
    int textWidth = 0;
    int textX = 0;
};

// Splits the box into the columns name | picture | text (or the picture behind both): the picture
// takes at most its own width and, beside texts, at most 80% of the box; the rest goes to the texts.
void layoutAppearance(AppearanceLayout& layout);

// The text block's lines, each ending in "\n": name, distinguished name, reason, location, then date
// and time ("2026.12.12\n22:19:08+01'00'") as the flags ask, all from the current time.
std::u16string buildSignatureText(const SignatureRequest& request, const std::u16string& name,
                                  const std::u16string& distinguishedName);

// The appearance's /Matrix for a page turned by `degrees`: [cos sin -sin cos 0 0], computed in single
// precision.
std::array<float, 6> appearanceRotation(int degrees) noexcept;
