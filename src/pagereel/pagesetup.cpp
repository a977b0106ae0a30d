/*
 * Reads the page setup left under the current user's key and turns it into the page the template
 * prints on. readPageSetupValues opens the key once, reads three texts and six millimetre numbers,
 * then closes it. templatePageLayout requires all nine values, swaps width and height for
 * landscape, turns unset margins into -1 and derives a layout area of at least 20 mm each way.
 */
#include "pagereel/pagesetup.h"

#include "base/text.h"
#include "pagereel/regvalue.h"
#include "pagereel/vanecaster.h"

#include <algorithm>
#include <cstring>

namespace {

// The floor for both layout dimensions.
constexpr int kMinimumLayoutMm = 20;

// A number of millimetres; 0 and an empty text count as not set (-1).
std::optional<int> readMillimetres(HKEY key, const char16_t* name)
{
    // A 4-byte DWORD is copied as a signed int, and text is parsed as decimal, so REG_SZ "25"
    // gives 25. Unparseable text and 0 both give -1. Any other type gives nothing, which makes the
    // layout fail.
    const std::optional<RegistryValue> value = readRegistryValue(key, name);
    if (!value)
        return std::nullopt;
    int number = 0;
    if (value->type == REG_DWORD && value->bytes.size() == 4) {
        std::memcpy(&number, value->bytes.data(), 4);
    } else if (value->type == REG_SZ) {
        if (!readLongNumber(registryText(*value), number))
            number = 0;
    } else {
        return std::nullopt;
    }
    return number == 0 ? -1 : number;
}

} // namespace

PageSetupValues readPageSetupValues()
{
    PageSetupValues values;
    HKEY key = nullptr;
    // Without the key every value stays empty, so templatePageLayout returns nothing.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Ravenquill\\", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return values;
    values.orientation = readRegistryString(key, u"pageSetup_orientation");
    values.header = readRegistryString(key, u"pageSetup_header");
    values.footer = readRegistryString(key, u"pageSetup_footer");
    values.marginLeft = readMillimetres(key, u"pageSetup_marginLeft");
    values.marginRight = readMillimetres(key, u"pageSetup_marginRight");
    values.marginTop = readMillimetres(key, u"pageSetup_marginTop");
    values.marginBottom = readMillimetres(key, u"pageSetup_marginBottom");
    values.pageWidth = readMillimetres(key, u"pageSetup_pageWidth");
    values.pageHeight = readMillimetres(key, u"pageSetup_pageHeight");
    RegCloseKey(key);
    return values;
}

std::optional<TemplatePage> templatePageLayout(const PageSetupValues& v)
{
    // The template stops at the first value it cannot read: nothing is laid out, nothing printed.
    if (!v.orientation || !v.header || !v.footer || !v.marginLeft || !v.marginRight || !v.marginTop
        || !v.marginBottom || !v.pageWidth || !v.pageHeight)
        return std::nullopt;
    TemplatePage page;
    // Matched without regard to case; any other orientation text is portrait.
    page.landscape = equalsNoCase(*v.orientation, u"landscape");
    // Landscape with width 210 and height 297 gives a sheet 297 wide and 210 high.
    page.pageWidth = page.landscape ? *v.pageHeight : *v.pageWidth;
    page.pageHeight = page.landscape ? *v.pageWidth : *v.pageHeight;
    // Sizes stored as 0 or not set read as -1 and stop here.
    if (page.pageWidth <= 0 || page.pageHeight <= 0)
        return std::nullopt;
    // Negative margins, including -1 for not set, all become -1.
    page.marginLeft = *v.marginLeft >= 0 ? *v.marginLeft : -1;
    page.marginRight = *v.marginRight >= 0 ? *v.marginRight : -1;
    page.marginTop = *v.marginTop >= 0 ? *v.marginTop : -1;
    page.marginBottom = *v.marginBottom >= 0 ? *v.marginBottom : -1;
    // Only positive margins are subtracted: a 210 mm sheet with left 15 and right 10 gives 185;
    // left 200 and right 20 give -10, which is raised to 20.
    const auto less = [](int size, int margin) { return margin > 0 ? size - margin : size; };
    // Computed wide, so margins near the 32-bit limits cannot overflow.
    const long long width = static_cast<long long>(less(page.pageWidth, page.marginLeft)) - std::max(page.marginRight, 0);
    const long long height = static_cast<long long>(less(page.pageHeight, page.marginTop)) - std::max(page.marginBottom, 0);
    page.layoutWidth = int(std::max<long long>(width, kMinimumLayoutMm));
    page.layoutHeight = int(std::max<long long>(height, kMinimumLayoutMm));
    page.header = *v.header;
    page.footer = *v.footer;
    return page;
}
