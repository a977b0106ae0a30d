// The Pdf class as automation clients reach it: the IPdf interface table and the object that
// dispatches it onto a CPdf.
#pragma once

#include "platform/com/dispatch.h"
#include "server/cpdf.h"

namespace ravenhost {

const InterfaceDesc& pdfInterface();

// A new Pdf object (what the class's factory makes).
ObjectRef createPdfObject();

// The CPdf behind an object of this class; null for an object of another class (or none).
CPdf* pdfOf(const ObjectRef& object) noexcept;

} // namespace ravenhost
