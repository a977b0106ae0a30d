// The paper sizes n-up lays its sheets out on. ISO 216 (A, B), ISO 269 (C, DL) and ISO 217 (RA, SRA)
// sizes in whole millimetres; 4A, 2A, 4B and 2B are the doubled sizes of the German DIN 476 list.
// Letter is 216 x 279 mm (not 8.5 x 11 in = 215.9 x 279.4 mm): sheets come out 612 x 791 points.
#include "pdflib/read/pagesizes.h"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

struct PaperSize {
    std::u16string_view name;
    int32_t width;  // micrometres
    int32_t height; // micrometres
};

constexpr int32_t mm(int32_t v)
{
    return v * 1000;
}

// Searched in this order; the first match wins (Ledger and Tabloid are one size).
constexpr PaperSize kPaperSizes[] = {
    {u"4A", mm(1682), mm(2378)},   {u"2A", mm(1189), mm(1682)},   {u"A0", mm(841), mm(1189)},
    {u"A1", mm(594), mm(841)},     {u"A2", mm(420), mm(594)},     {u"A3", mm(297), mm(420)},
    {u"A3+", mm(329), mm(483)},    {u"A4", mm(210), mm(297)},     {u"A5", mm(148), mm(210)},
    {u"A6", mm(105), mm(148)},     {u"A7", mm(74), mm(105)},      {u"A8", mm(52), mm(74)},
    {u"A9", mm(37), mm(52)},       {u"A10", mm(26), mm(37)},      {u"4B", mm(2000), mm(2828)},
    {u"2B", mm(1414), mm(2000)},   {u"B0", mm(1000), mm(1414)},   {u"B1", mm(707), mm(1000)},
    {u"B2", mm(500), mm(707)},     {u"B3", mm(353), mm(500)},     {u"B4", mm(250), mm(353)},
    {u"B5", mm(176), mm(250)},     {u"B6", mm(125), mm(176)},     {u"B7", mm(88), mm(125)},
    {u"B8", mm(62), mm(88)},       {u"B9", mm(44), mm(62)},       {u"B10", mm(31), mm(44)},
    {u"SRA0", mm(900), mm(1280)},  {u"SRA1", mm(640), mm(900)},   {u"SRA2", mm(450), mm(640)},
    {u"SRA3", mm(320), mm(450)},   {u"SRA4", mm(225), mm(320)},   {u"RA0", mm(860), mm(1220)},
    {u"RA1", mm(610), mm(860)},    {u"RA2", mm(430), mm(610)},    {u"C0", mm(917), mm(1297)},
    {u"C1", mm(648), mm(917)},     {u"C2", mm(458), mm(648)},     {u"C3", mm(324), mm(458)},
    {u"C4", mm(229), mm(324)},     {u"C5", mm(162), mm(229)},     {u"C6", mm(114), mm(162)},
    {u"C7/6", mm(81), mm(162)},    {u"C7", mm(81), mm(114)},      {u"DL", mm(110), mm(220)},
    {u"A3 extra", 322440, 445200}, {u"A4 extra", 235300, 322440}, {u"Letter", mm(216), mm(279)},
    {u"Legal", mm(216), mm(356)},  {u"Executive", mm(190), mm(254)}, {u"Ledger", mm(279), mm(432)},
    {u"Tabloid", mm(279), mm(432)},
};
static_assert(std::size(kPaperSizes) == 52);

char16_t lower(char16_t c) noexcept
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool sameIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Micrometres to points (1 pt = 25400/72 um), halves rounded away from zero, in integers so that a
// size lying exactly on a half is never at the mercy of floating point.
int toPoints(int32_t micrometres) noexcept
{
    return static_cast<int>((static_cast<int64_t>(micrometres) * 72 + 12700) / 25400);
}

} // namespace

bool parsePageSize(const char16_t* name, int pagesPerSheet, int& width, int& height)
{
    if (!name)
        return false;
    const std::u16string_view wanted(name);
    if (wanted.size() < 2)
        return false;
    for (const PaperSize& size : kPaperSizes) {
        if (!sameIgnoringCase(size.name, wanted))
            continue;
        width = toPoints(size.width);
        height = toPoints(size.height);
        if (pagesPerSheet == 2 || pagesPerSheet == 8)
            std::swap(width, height);
        return true;
    }
    return false;
}
