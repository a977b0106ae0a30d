// A small class for tests of the dispatch layer and the D-Bus host ("Ravenhost.Test.1",
// "Ravenhost.Test"): a string property, an echo, a chosen failure, and a call that blocks until
// another call (on any object of the process) releases it, with a count of the calls waiting so a
// test knows when one is blocked.
#pragma once

#include "platform/com/classtable.h"

namespace ravenhost {

inline constexpr char16_t testClsid[] = u"{6A3F1C2E-8B4D-4E7A-9C15-2D0B7E9F4A31}";

ClassInfo testClassInfo();
const InterfaceDesc& testInterface();

} // namespace ravenhost
