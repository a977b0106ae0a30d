// CCITTFaxDecode (ISO 32000-1 7.4.6): Group 4 (ITU-T T.6) and Group 3 (ITU-T T.4, one-dimensional
// and mixed one- and two-dimensional) fax data to a bitmap of one bit per pixel.
#pragma once

#include "pdflib/filters/growbuffer.h"

// The filter's parameters as the decode chain reads them, with the defaults of /DecodeParms.
struct CcittParams {
    int width = 0;  // the image's /Width; the rows are /Columns wide
    int height = 0; // the image's /Height: decoding stops after this many rows
    int rows = 0;   // /Rows; the image's /Height takes its place
    int columns = 1728;
    int k = 0; // < 0 Group 4; 0 Group 3 one-dimensional; > 0 Group 3 mixed
    bool encodedByteAlign = false;
    bool endOfLine = false;
    bool endOfBlock = true;
    bool blackIs1 = false;
};

// Decodes into `out` the rows the data holds, up to params.height: each row is (columns + 7) / 8
// bytes, black pixels 0 and white 1 (the other way round with blackIs1), the bits past the last
// column white. Decoding ends at the end of the data, at an end-of-block code, at uncompressed mode
// (an extension this decoder does not read) and at a damaged code; a row cut short there is kept,
// white from the point where its data stops. So damaged data gives the rows before the damage and
// the result is still true. False only for parameters that describe no image (columns below 1,
// height below 0) and when the output would pass out's limit. Every call has its own state: calls
// may run on several threads at once.
bool ccittFaxDecode(const CcittParams& params, const unsigned char* data, int length, GrowBuffer& out);
