/*
 * Implements the typed reads and the conversion of a Variant whose content is a std::variant of
 * empty, int32_t, double, VarBool, BSTR and ObjectRef, in that order. The as* reads give a
 * zero-like value when the content has another type. changeType copies same-type requests and
 * refuses object conversions; every other conversion turns the source into a double (parsing text)
 * and then the double into the target (rounding and range checking a long, printing text).
 */
#include "platform/com/variant.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <limits>

VarType Variant::type() const noexcept
{
    // The indices follow the alternative order of value_, so reordering that std::variant means
    // reordering these cases; index 0, the monostate, falls to Empty.
    switch (value_.index()) {
    case 1: return VarType::Long;
    case 2: return VarType::Double;
    case 3: return VarType::Bool;
    case 4: return VarType::Bstr;
    case 5: return VarType::Dispatch;
    default: return VarType::Empty;
    }
}

int32_t Variant::asLong() const noexcept
{
    const auto* v = std::get_if<int32_t>(&value_);
    return v ? *v : 0;
}

double Variant::asDouble() const noexcept
{
    const auto* v = std::get_if<double>(&value_);
    return v ? *v : 0.0;
}

VARIANT_BOOL Variant::asBool() const noexcept
{
    const auto* v = std::get_if<VarBool>(&value_);
    return v ? v->value : VARIANT_FALSE;
}

const BSTR& Variant::asBstr() const noexcept
{
    // A static, so the returned reference stays valid when the content is not a BSTR.
    static const BSTR empty;
    const auto* v = std::get_if<BSTR>(&value_);
    return v ? *v : empty;
}

ObjectRef Variant::asObject() const noexcept
{
    const auto* v = std::get_if<ObjectRef>(&value_);
    return v ? *v : nullptr;
}

namespace {

// Automation rounds a double to a long half to even and refuses what does not fit.
HRESULT longFromDouble(double d, int32_t& out)
{
    if (!std::isfinite(d))
        return DISP_E_OVERFLOW;
    // nearbyint rounds in the current rounding mode, by default to nearest with ties to even: 2.5
    // gives 2, 3.5 gives 4, and 2147483647.6 gives 2147483648, which fails the range check below.
    const double r = std::nearbyint(d);
    if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max())
        return DISP_E_OVERFLOW;
    out = static_cast<int32_t>(r);
    return S_OK;
}

// Decimal text, blanks around it allowed; anything else is a type mismatch.
HRESULT doubleFromText(const BSTR& text, double& out)
{
    std::string narrow = toNarrow(text);
    const size_t first = narrow.find_first_not_of(" \t");
    const size_t last = narrow.find_last_not_of(" \t");
    if (first == std::string::npos)
        return DISP_E_TYPEMISMATCH;
    const char* begin = narrow.data() + first;
    const char* end = narrow.data() + last + 1;
    // from_chars does not take a leading plus sign, so it is skipped: " +1.5 " parses as 1.5,
    // "1e999" is an overflow and "1,5" a mismatch.
    if (*begin == '+')
        ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, out);
    if (ec == std::errc::result_out_of_range)
        return DISP_E_OVERFLOW;
    if (ec != std::errc() || ptr != end)
        return DISP_E_TYPEMISMATCH;
    return S_OK;
}

BSTR textOf(double d)
{
    char buffer[64];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    // to_chars writes the shortest text that reads back as the same double; if it fails the result
    // is an empty BSTR.
    return toWide(std::string_view(buffer, ec == std::errc() ? ptr - buffer : 0));
}

} // namespace

HRESULT Variant::changeType(VarType to, Variant& out) const
{
    const VarType from = type();
    if (to == VarType::Variant || to == from) {
        out = *this;
        return S_OK;
    }
    // Only empty becomes a null object; an object to any other type, or a non-empty value to an
    // object, is a mismatch.
    if (from == VarType::Dispatch || to == VarType::Dispatch) {
        if (from == VarType::Empty) { // an empty argument is a null object
            out = Variant(ObjectRef());
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    // Every remaining conversion goes through a number or text.
    double number = 0;
    switch (from) {
    case VarType::Empty: number = 0; break;
    case VarType::Long: number = asLong(); break;
    case VarType::Double: number = asDouble(); break;
    // A true VARIANT_BOOL is -1, so bool to long gives -1 and bool to text gives "-1".
    case VarType::Bool: number = asBool(); break;
    case VarType::Bstr:
        // Text to empty needs no parse, so even unreadable text becomes empty.
        if (to == VarType::Empty)
            break;
        if (HRESULT hr = doubleFromText(asBstr(), number); FAILED(hr))
            return hr;
        break;
    default: return DISP_E_BADVARTYPE;
    }
    switch (to) {
    case VarType::Empty: out = Variant(); return S_OK;
    case VarType::Long: {
        int32_t v = 0;
        if (HRESULT hr = longFromDouble(number, v); FAILED(hr))
            return hr;
        out = Variant(v);
        return S_OK;
    }
    case VarType::Double: out = Variant(number); return S_OK;
    case VarType::Bool: out = Variant(VarBool{number != 0 ? VARIANT_TRUE : VARIANT_FALSE}); return S_OK;
    case VarType::Bstr:
        if (from == VarType::Empty)
            out = Variant(BSTR());
        else if (from == VarType::Long || from == VarType::Bool)
            out = Variant(toWide(std::to_string(static_cast<int32_t>(number))));
        else
            out = Variant(textOf(number));
        return S_OK;
    default: return DISP_E_BADVARTYPE;
    }
}
