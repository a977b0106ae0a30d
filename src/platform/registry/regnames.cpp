#include "platform/registry/regnames.h"

#include "platform/registry/registry.h"

namespace registry {
namespace {

char16_t foldChar(char16_t c) noexcept
{
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) // Latin-1 small letters
        return char16_t(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F) { // Latin Extended-A: pairs, odd first from U+0139 to U+0148 and U+0179 on
        bool oddPairs = (c >= 0x139 && c <= 0x148) || c >= 0x179;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return oddPairs ? ((c & 1) == 0 ? char16_t(c - 1) : c) : char16_t(c & ~1u);
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) // Greek
        return char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) // Cyrillic
        return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return char16_t(c - 0x50);
    return c;
}

} // namespace

std::u16string foldName(std::u16string_view name)
{
    std::u16string out(name);
    for (char16_t& c : out)
        c = foldChar(c);
    return out;
}

LONG splitKeyPath(std::u16string_view path, std::vector<std::u16string>& names)
{
    names.clear();
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    if (path.empty())
        return ERROR_SUCCESS;
    if (path.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        std::u16string_view name = path.substr(start, end - start);
        if (name.empty())
            return ERROR_BAD_PATHNAME;
        if (name.size() > REG_MAX_KEY_NAME)
            return ERROR_INVALID_PARAMETER;
        names.emplace_back(name);
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

std::u16string_view nullToEmpty(const char16_t* text) noexcept
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

} // namespace registry
