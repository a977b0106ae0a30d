// Test-only: writes a table of objects as a complete PDF file (header, objects, classic
// cross-reference table, trailer), so that peer tools can read what the value and object code writes
// before the engine has a writer of its own.
#pragma once

#include "pdflib/model/pdfobjects.h"

#include <string>

// `infoNumber` 0 leaves /Info out of the trailer.
std::string writeTestPdf(const PdfObjects& table, int rootNumber, int infoNumber = 0);
