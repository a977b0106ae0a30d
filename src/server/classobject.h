// What every automation class of Ravenhost needs to reach the engine object its objects dispatch onto.
#pragma once

#include "platform/com/dispatch.h"

namespace ravenhost {

// The engine member of an object of class Object; null for an object of another class (or none).
template <class Object, class Engine>
Engine* engineOf(const ObjectRef& object, Engine Object::*engine) noexcept
{
    auto* typed = dynamic_cast<Object*>(object.get());
    return typed ? &(typed->*engine) : nullptr;
}

} // namespace ravenhost
