/*
 * Finds a TrueType Arial, opens its metrics and measures text widths in points at the size given
 * to create. A failed create leaves no font, and textWidth then returns -1.
 */
#include "pdflib/font/measurefont.h"

#include "platform/font/fontlookup.h"
#include "platform/font/fontmetrics.h"

MeasureFont::MeasureFont() = default;
MeasureFont::~MeasureFont() = default;

bool MeasureFont::create(int size)
{
    release();
    auto match = findTrueTypeFont({"Arial", false, false});
    if (!match)
        return false;
    metrics_ = FontMetrics::open(match->path, match->index);
    size_ = size;
    return metrics_ != nullptr;
}

void MeasureFont::release() noexcept { metrics_.reset(); }

double MeasureFont::textWidth(std::u16string_view text) const noexcept
{
    // The -1 means there is no font; TextFormatter compares widths with "<" against a width of at
    // least 1, so -1 lets any text fit.
    if (!metrics_)
        return -1;
    // The character height is 20 x size twips, so one em is `size` points.
    return static_cast<double>(metrics_->textExtentTwips(text, 20 * size_)) / 20.0;
}
