// Dispatch values in and out of sd-bus messages (bus thread only). Strings cross leniently: text
// that is not valid UTF-8 arrives with U+FFFD in place of the bad bytes, and lone surrogates or NULs
// leave as U+FFFD, so a string never fails a call.
#pragma once

#include "platform/com/variant.h"

#include <functional>
#include <string>
#include <systemd/sd-bus.h>

// Maps an object path of a parameter to its object (null for "/"; `known` false refuses the path;
// the host gives a path it does not serve an object that has none of our interfaces), and an object
// of a result to its path.
struct ObjectPaths {
    std::function<ObjectRef(const char* path, bool& known)> toObject;
    std::function<std::string(const ObjectRef& object)> toPath;
};

// Reads one value of D-Bus type `code` (s, i, d, b, o, or v holding one of those or another
// integer type). S_OK, DISP_E_BADVARTYPE, DISP_E_OVERFLOW, E_INVALIDARG (unknown object path) or
// E_FAIL (a malformed message).
HRESULT readBusValue(sd_bus_message* m, char code, Variant& out, const ObjectPaths& paths);

// Appends a value as type `code` (v: wrapped in a variant of the value's own type; an empty value
// as an empty string). The value has been coerced to `code` already. A negative errno on failure.
int appendBusValue(sd_bus_message* m, char code, const Variant& value, const ObjectPaths& paths);

std::string busString(const BSTR& text);
