#include "platform/com/classtable.h"

#include "base/text.h"
#include "platform/registry/regkey.h"

#include <new>

namespace {

bool looksLikeClsid(std::u16string_view text) noexcept
{
    return text.size() == 38 && text.front() == u'{' && text.back() == u'}';
}

// The default value of HKCR\<path>, empty when missing.
std::u16string classesRootDefault(const std::u16string& path)
{
    HKEY key = nullptr;
    std::u16string text;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return text;
    readStringValue(key, nullptr, text);
    RegCloseKey(key);
    return text;
}

} // namespace

std::u16string clsidFromProgId(std::u16string_view progId)
{
    std::u16string name(progId);
    // A version-independent ProgID normally carries its own CLSID; CurVer is the fallback. The bound
    // keeps a CurVer cycle in a damaged registry from looping.
    for (int depth = 0; depth < 4 && !name.empty() && name.find(u'\\') == std::u16string::npos; ++depth) {
        std::u16string clsid = classesRootDefault(name + u"\\CLSID");
        if (!clsid.empty())
            return clsid;
        name = classesRootDefault(name + u"\\CurVer");
    }
    return {};
}

void ClassTable::add(ClassInfo info)
{
    classes_.push_back(std::move(info));
}

const ClassInfo* ClassTable::find(std::u16string_view clsidOrProgId) const
{
    std::u16string clsid;
    if (looksLikeClsid(clsidOrProgId)) {
        clsid = clsidOrProgId;
    } else {
        clsid = clsidFromProgId(clsidOrProgId);
        if (clsid.empty()) {
            for (const ClassInfo& c : classes_)
                if (equalsNoCase(c.progId, clsidOrProgId) || equalsNoCase(c.versionIndependentProgId, clsidOrProgId))
                    return &c;
            return nullptr;
        }
    }
    for (const ClassInfo& c : classes_)
        if (equalsNoCase(c.clsid, clsid))
            return &c;
    return nullptr;
}

HRESULT ClassTable::createInstance(std::u16string_view clsidOrProgId, ObjectRef& object) const noexcept
{
    object.reset();
    try {
        const ClassInfo* info = find(clsidOrProgId);
        // A ProgID registered for a class this server lacks is a registered name, not a bad one.
        if (!info)
            return looksLikeClsid(clsidOrProgId) || !clsidFromProgId(clsidOrProgId).empty() ? REGDB_E_CLASSNOTREG
                                                                                            : CO_E_CLASSSTRING;
        if (!info->create)
            return E_NOTIMPL;
        object = info->create();
        return object ? S_OK : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
