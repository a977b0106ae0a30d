// The two text filters, ASCII85Decode and ASCIIHexDecode (ISO 32000-1 7.4.2, 7.4.3). Both throw Ex
// (stem "streamdict") on malformed data and otherwise return true; false only when the output would
// pass the buffer's limit (ASCII85's "z" gives four bytes for one).
#pragma once

#include "pdflib/filters/growbuffer.h"

bool ascii85Decode(const unsigned char* data, int length, GrowBuffer& out);
bool asciiHexDecode(const unsigned char* data, int length, GrowBuffer& out);
