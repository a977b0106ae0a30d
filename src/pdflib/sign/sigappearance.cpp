#include "pdflib/sign/sigappearance.h"

#include "base/seams.h"
#include "base/text.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/sign/signaturerequest.h"

#include <algorithm>
#include <cmath>
#include <numbers>

void layoutAppearance(AppearanceLayout& l)
{
    l.imageX = l.nameWidth = l.textX = l.textWidth = 0;
    int c = 0;
    if (l.hasImage && !l.imageAsBackground) {
        // A picture far taller than wide is less than a point wide at the box height; it still
        // gets a point, or the box would collapse to no height at all.
        c = std::min(std::max(l.imageWidth, 1), l.boxWidth);
        const bool besideTexts = l.hasName || l.hasText;
        if (besideTexts)
            c = std::min(c, static_cast<int>(l.boxWidth * 0.8));
        else
            c = l.boxWidth;
        l.imageWidth = c;
        // The loader refuses pictures without pixels, so the aspect is never 0. Beside the texts
        // the picture never grows taller than the box (that one point may be wider than its
        // share of the height).
        if (l.aspect > 0) {
            const int h = static_cast<int>(std::lround(c / l.aspect));
            l.height = besideTexts ? std::min(h, l.height) : h;
        }
    }
    const int rest = l.boxWidth - c;
    if (!l.hasName)
        l.textWidth = l.hasText ? rest : 0;
    else if (l.hasText)
        l.nameWidth = l.textWidth = rest / 2;
    else
        l.nameWidth = rest;
    l.imageX = l.imageAsBackground ? 0 : l.nameWidth;
    l.textX = l.imageAsBackground ? l.nameWidth : l.nameWidth + c;
}

std::u16string buildSignatureText(const SignatureRequest& request, const std::u16string& name,
                                  const std::u16string& distinguishedName)
{
    const unsigned flags = request.sigTextFlags;
    std::u16string text;
    if (flags & kSigTextName)
        text += name + u"\n";
    if (flags & kSigTextDistinguishedName)
        text += distinguishedName + u"\n";
    if ((flags & kSigTextReason) && !request.reason.empty())
        text += request.reason + u"\n";
    if ((flags & kSigTextLocation) && !request.location.empty())
        text += request.location + u"\n";
    if (flags & (kSigTextDateTime | kSigTextDate | kSigTextTime)) {
        const bool date = flags & (kSigTextDateTime | kSigTextDate);
        const bool time = flags & (kSigTextDateTime | kSigTextTime);
        // "D:YYYYMMDDHHmmSS+HH'mm'" becomes "YYYY.MM.DD\nHH:mm:SS+HH'mm'".
        std::string stamp = PdfDate(currentTime()).text();
        if (stamp.size() >= 16) {
            stamp.erase(0, 2);
            stamp.insert(4, ".");
            stamp.insert(7, ".");
            stamp.insert(10, "\n");
            stamp.insert(13, ":");
            stamp.insert(16, ":");
            if (!time)
                stamp.resize(10);
            else if (!date)
                stamp.erase(0, 11);
            text += toWide(stamp) + u"\n";
        }
    }
    return text;
}

std::array<float, 6> appearanceRotation(int degrees) noexcept
{
    const float a = static_cast<float>(degrees) * std::numbers::pi_v<float> / 180.0f;
    float c = std::cos(a), s = std::sin(a);
    // Whole quarter turns are exact, so the matrix writes as 0 and 1 and not as -0.000.
    if (degrees % 90 == 0) {
        c = std::round(c);
        s = std::round(s);
    }
    return {c + 0.0f, s + 0.0f, -s + 0.0f, c + 0.0f, 0, 0};
}
