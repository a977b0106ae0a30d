// The automation types the interfaces carry: BSTR (UTF-16), VARIANT_BOOL, and the VARIANT subset
// the classes use (empty, long, double, VARIANT_BOOL, BSTR, object).
#pragma once

#include "platform/com/hresult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

class DispatchObject;

using BSTR = std::u16string;
using DISPID = int32_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The type of a parameter, a result or a variant's content (VT_EMPTY, VT_I4, VT_R8, VT_BOOL,
// VT_BSTR, VT_DISPATCH; Variant = a VARIANT parameter that takes any of them).
enum class VarType { Empty, Long, Double, Bool, Bstr, Dispatch, Variant };

// A dispatch value. `Bool` holds a VARIANT_BOOL (as COM does, 1 is not VARIANT_TRUE).
struct VarBool {
    VARIANT_BOOL value = VARIANT_FALSE;
    bool operator==(const VarBool&) const = default;
};
using ObjectRef = std::shared_ptr<DispatchObject>;

class Variant {
public:
    Variant() = default;
    Variant(int32_t v) : value_(v) {}
    Variant(double v) : value_(v) {}
    Variant(VarBool v) : value_(v) {}
    Variant(BSTR v) : value_(std::move(v)) {}
    Variant(const char16_t* v) : value_(BSTR(v)) {}
    Variant(ObjectRef v) : value_(std::move(v)) {}

    VarType type() const noexcept;
    bool isEmpty() const noexcept { return type() == VarType::Empty; }

    // Typed reads; the wrong type gives 0, VARIANT_FALSE, empty or null (the dispatch layer has
    // already coerced every argument to its declared type before a class sees it).
    int32_t asLong() const noexcept;
    double asDouble() const noexcept;
    VARIANT_BOOL asBool() const noexcept;
    const BSTR& asBstr() const noexcept;
    ObjectRef asObject() const noexcept;

    // VariantChangeType for the subset: long <-> double (rounded half to even, range checked),
    // long/double -> bool (non-zero = VARIANT_TRUE), bool -> long (-1/0), numbers <-> BSTR (decimal,
    // locale-independent), empty -> 0/""/false. S_OK, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW.
    HRESULT changeType(VarType to, Variant& out) const;

    bool operator==(const Variant&) const = default;

private:
    std::variant<std::monostate, int32_t, double, VarBool, BSTR, ObjectRef> value_;
};
