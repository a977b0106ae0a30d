// Interfaces described once, as tables: from one table come the dispatch (ids, argument checks
// and coercion), the member lookup by name, the D-Bus signatures and the introspection XML.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <string>
#include <string_view>
#include <vector>

enum class MemberKind { Method, PropertyGet, PropertyPut };

struct ParamDesc {
    const char* name;
    VarType type;
};

// One member of an interface. A property is two rows (get, put) under one dispatch id, get first;
// `result` is the [out, retval] type (Empty: none); a put has exactly one parameter.
struct MemberDesc {
    const char* name;
    DISPID id;
    MemberKind kind;
    std::vector<ParamDesc> params;
    VarType result = VarType::Empty;
};

struct InterfaceDesc {
    const char* name; // "IPdf"; the D-Bus interface is "org.ravenquill.Ravenhost." + name
    const char* iid;  // "{D106C9BB-3024-491E-A256-782F317EF944}"
    std::vector<MemberDesc> members;

    // The row for (id, kind) or (name, kind), null when there is none; names compare
    // case-insensitively (as GetIDsOfNames does).
    const MemberDesc* find(DISPID id, MemberKind kind) const noexcept;
    const MemberDesc* find(std::string_view name, MemberKind kind) const noexcept;
};

// What a failing call reports beside its HRESULT (an empty text means the code's system text).
struct ErrorInfo {
    std::u16string description;
};

// An object of a class. invoke is only ever called through dispatchCall, so its arguments already
// match the member's parameter types in number and type.
class DispatchObject {
public:
    virtual ~DispatchObject() = default;
    virtual const InterfaceDesc& interfaceDesc() const noexcept = 0;
    virtual HRESULT invoke(const MemberDesc& member, const std::vector<Variant>& args, Variant& result,
                           ErrorInfo& error) = 0;
};

// Checks the argument count (DISP_E_BADPARAMCOUNT), coerces each argument to its parameter's type
// (DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW; an object parameter takes only an object or empty), calls
// invoke and coerces the result to the member's result type. No exception leaves it: Ex and
// std::exception become E_FAIL with their text, bad_alloc E_OUTOFMEMORY.
HRESULT dispatchCall(DispatchObject& object, DISPID id, MemberKind kind, std::vector<Variant> args, Variant& result,
                     ErrorInfo& error) noexcept;

// The D-Bus signature of a type: s, i, d, b, o, v.
char dbusTypeCode(VarType type) noexcept;
// org.freedesktop.DBus.Introspectable XML of an object with this interface (methods for the
// Method rows, properties with access read/write/readwrite for the property rows, and the
// Release method of "org.ravenquill.Ravenhost.Object"); comments give each member's dispatch id.
std::string introspectionXml(const InterfaceDesc& desc);
