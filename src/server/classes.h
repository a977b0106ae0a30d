// Ravenhost's classes and module identity: what the registrar writes and what the local server
// creates.
#pragma once

#include "platform/com/classtable.h"
#include "platform/com/registrar.h"

namespace ravenhost {

inline constexpr char16_t appId[] = u"{C0A8CC34-744B-44D6-9375-EBF44B669ED6}";
inline constexpr char16_t libId[] = u"{4687039D-14FD-4D1D-A06F-16C553662308}";
inline constexpr char16_t converterClsid[] = u"{BE12C37B-BDDF-4364-8248-E2FFF68647AF}";
inline constexpr char16_t pdfClsid[] = u"{465D0402-3D79-4F34-B71D-855BA13E22CA}";

// converter and Pdf, and the test class when RAVENQUILL_TEST_CLASSES=1.
ClassTable serverClasses();

// Only converter and Pdf: a registration never writes the test class.
ModuleRegistration serverRegistration(const std::u16string& modulePath);

} // namespace ravenhost
