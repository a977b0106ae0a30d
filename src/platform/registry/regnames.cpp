/*
 * Holds the name rules shared by the hives. foldName gives the comparison form of a name, one
 * UTF-16 unit at a time. splitKeyPath turns a path into checked key names. nullToEmpty lets null
 * name pointers be handled as empty names.
 */
#include "platform/registry/regnames.h"

#include "base/text.h"
#include "platform/registry/registry.h"

namespace registry {

std::u16string foldName(std::u16string_view name)
{
    std::u16string out(name);
    for (char16_t& c : out)
        c = upperCaseUnit(c);
    return out;
}

LONG splitKeyPath(std::u16string_view path, std::vector<std::u16string>& names)
{
    names.clear();
    // All trailing backslashes are dropped, not just one.
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    if (path.empty())
        return ERROR_SUCCESS;
    if (path.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    size_t start = 0;
    // After the last name, end equals path.size() and start becomes size+1, which ends the loop.
    // For example, "Software\\Classes" gives two names.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        std::u16string_view name = path.substr(start, end - start);
        // "a\\\\b" fails here. Names found before the error stay in `names`.
        if (name.empty())
            return ERROR_BAD_PATHNAME;
        // The limit is measured in UTF-16 units.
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
