/*
 * Looks up interface members by id or by name, and runs calls through dispatchCall. dispatchCall
 * resets its outputs, coerces the arguments to the member's parameter types, and calls the
 * object's invoke inside an exception guard. It then coerces the raw result to the declared result
 * type.
 */
#include "platform/com/dispatch.h"

#include "base/ex.h"
#include "base/text.h"

#include <new>

// Scans the rows in table order. The kind must match as well, because a property's get and put
// rows share one id.
const MemberDesc* InterfaceDesc::find(DISPID id, MemberKind kind) const noexcept
{
    for (const MemberDesc& m : members)
        if (m.id == id && m.kind == kind)
            return &m;
    return nullptr;
}

const MemberDesc* InterfaceDesc::find(std::string_view name, MemberKind kind) const noexcept
{
    for (const MemberDesc& m : members)
        if (m.kind == kind && equalsNoCase(name, std::string_view(m.name)))
            return &m;
    return nullptr;
}

namespace {

HRESULT invokeGuarded(DispatchObject& object, const MemberDesc& member, const std::vector<Variant>& args,
                      Variant& result, ErrorInfo& error) noexcept
{
    // Nothing may cross the boundary as an exception: the caller is a bus, not C++ code.
    try {
        return object.invoke(member, args, result, error);
    } catch (const std::bad_alloc&) {
        error.description.clear();
        return E_OUTOFMEMORY;
    } catch (const Ex& e) {
        error.description = toWide(e.message());
    } catch (const std::exception& e) {
        error.description = toWide(e.what());
    } catch (...) {
        error.description.clear();
    }
    return E_FAIL;
}

} // namespace

HRESULT dispatchCall(DispatchObject& object, DISPID id, MemberKind kind, std::vector<Variant> args, Variant& result,
                     ErrorInfo& error) noexcept
{
    // Both outputs are cleared first, so an early failure never leaves a previous call's value or
    // text behind.
    result = Variant();
    error.description.clear();
    const MemberDesc* member = object.interfaceDesc().find(id, kind);
    if (!member)
        return DISP_E_MEMBERNOTFOUND;
    if (args.size() != member->params.size())
        return DISP_E_BADPARAMCOUNT;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            Variant coerced;
            // The first argument that fails to coerce stops the call with that coercion's HRESULT.
            // args is taken by value, so it is overwritten in place.
            if (HRESULT hr = args[i].changeType(member->params[i].type, coerced); FAILED(hr))
                return hr;
            args[i] = std::move(coerced);
        }
        Variant raw;
        const HRESULT hr = invokeGuarded(object, *member, args, raw, error);
        if (FAILED(hr))
            return hr;
        if (member->result == VarType::Empty)
            return hr;
        // A class that leaves its result empty returns the type's zero value, as a fresh [out,
        // retval] would hold.
        if (HRESULT conv = raw.changeType(member->result, result); FAILED(conv))
            return conv;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

char dbusTypeCode(VarType type) noexcept
{
    switch (type) {
    case VarType::Long: return 'i';
    case VarType::Double: return 'd';
    case VarType::Bool: return 'b';
    case VarType::Bstr: return 's';
    case VarType::Dispatch: return 'o';
    default: return 'v';
    }
}
