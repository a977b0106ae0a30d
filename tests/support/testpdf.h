// Writes objects as a complete PDF file through the engine's writer, as they stand (no renumbering),
// so that peer tools can read what a test built or edited.
#pragma once

#include "pdflib/model/pdfobjects.h"

#include <string>

class PdfMem;

// A document as it stands: its table written in its present numbering.
std::string writeDocumentAsIs(PdfMem& document);

// A bare table of objects (catalog `rootNumber`, /Info `infoNumber` or 0). The objects move into a
// document made for the purpose; the table is left empty.
std::string writeTestPdf(PdfObjects& table, int rootNumber, int infoNumber = 0);
