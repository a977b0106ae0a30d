// The message of the Ex a call throws, for tests that compare it with the text a failure must give.
#pragma once

#include "base/ex.h"

#include <functional>
#include <string>

// "<no error>" when the call throws nothing.
inline std::string messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Ex& e) {
        return e.message();
    }
    return "<no error>";
}
