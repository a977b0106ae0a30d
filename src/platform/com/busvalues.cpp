/*
 * Converts dispatch values to and from sd-bus message fields, keyed by a one-character D-Bus type
 * code. readBusValue reads one field; for a 'v' field it hands off to readVariant, which unwraps
 * the variant and uses readInteger for integer widths that have no automation type of their own.
 * appendBusValue writes one field, and for 'v' it opens a container and calls itself for the inner
 * value. Object paths pass through the caller's ObjectPaths callbacks in both directions. The
 * readers return HRESULTs and the appender a negative errno.
 */
#include "platform/com/busvalues.h"

#include "platform/com/dispatch.h"

#include "base/text.h"

#include <limits>

// Converts through toNarrow, then replaces each embedded NUL with the three bytes of U+FFFD. The
// next search starts at the replacement's first byte, which is not NUL, so every NUL is replaced
// exactly once: a, NUL, b (3 units) comes out as 5 bytes.
std::string busString(const BSTR& text)
{
    std::string narrow = toNarrow(text);
    // D-Bus strings end at their first NUL: it becomes U+FFFD rather than cutting the text short.
    for (size_t pos = narrow.find('\0'); pos != std::string::npos; pos = narrow.find('\0', pos))
        narrow.replace(pos, 1, "\xEF\xBF\xBD");
    return narrow;
}

namespace {

// Reads an integer of type T and stores it as a 32-bit Long. Types of 4 or more bytes are
// range-checked first: a 'u' of 3000000000 or an 'x' of -3000000000 gives DISP_E_OVERFLOW and
// leaves out untouched, while an 'x' of -5 becomes Long -5. Bytes and 16-bit values always fit.
template <typename T>
HRESULT readInteger(sd_bus_message* m, char code, Variant& out)
{
    T value{};
    if (sd_bus_message_read_basic(m, code, &value) < 0)
        return E_FAIL;
    if constexpr (sizeof(T) >= 4) {
        if (value > static_cast<T>(std::numeric_limits<int32_t>::max())
            || (std::numeric_limits<T>::is_signed && value < static_cast<T>(std::numeric_limits<int32_t>::min())))
            return DISP_E_OVERFLOW;
    }
    out = Variant(static_cast<int32_t>(value));
    return S_OK;
}

HRESULT readVariant(sd_bus_message* m, Variant& out, const ObjectPaths& paths)
{
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents)
        return E_FAIL;
    // The inner signature must be exactly one type code, so an empty signature or one like "as" is
    // refused here.
    if (contents[0] == 0 || contents[1] != 0) {
        // Containers have no automation type here; skip the value so the message stays readable.
        sd_bus_message_skip(m, "v");
        return DISP_E_BADVARTYPE;
    }
    if (sd_bus_message_enter_container(m, 'v', contents) < 0)
        return E_FAIL;
    HRESULT hr = S_OK;
    switch (contents[0]) {
    case 'y': hr = readInteger<uint8_t>(m, 'y', out); break;
    case 'n': hr = readInteger<int16_t>(m, 'n', out); break;
    case 'q': hr = readInteger<uint16_t>(m, 'q', out); break;
    case 'u': hr = readInteger<uint32_t>(m, 'u', out); break;
    case 'x': hr = readInteger<int64_t>(m, 'x', out); break;
    case 't': hr = readInteger<uint64_t>(m, 't', out); break;
    case 's':
    case 'i':
    case 'd':
    case 'b':
    case 'o': hr = readBusValue(m, contents[0], out, paths); break;
    default:
        sd_bus_message_skip(m, contents);
        hr = DISP_E_BADVARTYPE;
    }
    // The container is exited even after a failed read. An exit failure replaces only a success,
    // so the caller sees the first error.
    if (sd_bus_message_exit_container(m) < 0 && SUCCEEDED(hr))
        hr = E_FAIL;
    return hr;
}

} // namespace

HRESULT readBusValue(sd_bus_message* m, char code, Variant& out, const ObjectPaths& paths)
{
    switch (code) {
    case 's': {
        const char* text = nullptr;
        if (sd_bus_message_read_basic(m, 's', &text) < 0)
            return E_FAIL;
        out = Variant(toWide(text ? text : ""));
        return S_OK;
    }
    case 'i': return readInteger<int32_t>(m, 'i', out);
    case 'd': {
        double value = 0;
        if (sd_bus_message_read_basic(m, 'd', &value) < 0)
            return E_FAIL;
        out = Variant(value);
        return S_OK;
    }
    case 'b': {
        int value = 0;
        if (sd_bus_message_read_basic(m, 'b', &value) < 0)
            return E_FAIL;
        out = Variant(VarBool{value ? VARIANT_TRUE : VARIANT_FALSE});
        return S_OK;
    }
    case 'o': {
        const char* path = nullptr;
        if (sd_bus_message_read_basic(m, 'o', &path) < 0)
            return E_FAIL;
        bool known = true;
        ObjectRef object = paths.toObject(path, known);
        if (!known)
            return E_INVALIDARG;
        out = Variant(std::move(object));
        return S_OK;
    }
    case 'v': return readVariant(m, out, paths);
    default: return DISP_E_BADVARTYPE;
    }
}

int appendBusValue(sd_bus_message* m, char code, const Variant& value, const ObjectPaths& paths)
{
    switch (code) {
    case 's': return sd_bus_message_append_basic(m, 's', busString(value.asBstr()).c_str());
    case 'i': {
        const int32_t v = value.asLong();
        return sd_bus_message_append_basic(m, 'i', &v);
    }
    case 'd': {
        const double v = value.asDouble();
        return sd_bus_message_append_basic(m, 'd', &v);
    }
    case 'b': {
        const int v = value.asBool() != VARIANT_FALSE;
        return sd_bus_message_append_basic(m, 'b', &v);
    }
    case 'o': return sd_bus_message_append_basic(m, 'o', paths.toPath(value.asObject()).c_str());
    case 'v': {
        const char inner = value.isEmpty() ? 's' : dbusTypeCode(value.type());
        const char contents[2] = {inner, 0};
        int r = sd_bus_message_open_container(m, 'v', contents);
        if (r >= 0)
            r = appendBusValue(m, inner, value, paths);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r;
    }
    default: return -EINVAL;
    }
}
