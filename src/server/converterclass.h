// The converter class as automation clients reach it: the Iconverter interface table and the object
// that dispatches it onto a Cconverter.
#pragma once

#include "platform/com/dispatch.h"
#include "server/converter.h"

namespace ravenhost {

const InterfaceDesc& converterInterface();

// A new converter object (what the class's factory makes).
ObjectRef createConverterObject();

// The converter behind an object of this class; null for an object of another class (or none).
// Other classes that convert (Pdf's convertThenAppend, the web service) go through it.
Cconverter* converterOf(const ObjectRef& object) noexcept;

} // namespace ravenhost
