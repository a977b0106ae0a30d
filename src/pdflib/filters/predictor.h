// Predictors (ISO 32000-1 7.4.4.4): PNG row filters and TIFF predictor 2, undone in place after
// Flate or LZW.
#pragma once

#include "pdflib/filters/growbuffer.h"

class Tok;

struct PredictorParams {
    int predictor = 1;
    int columns = 1;
    int colors = 1;
    int bitsPerComponent = 8;

    // /Predictor, /Columns, /Colors and /BitsPerComponent of a /DecodeParms dictionary, each taken
    // only when it is an integer; the defaults for anything else (null included).
    static PredictorParams fromDict(const Tok* parms) noexcept;
};

// Undoes the predictor over the buffer's bytes, in place. A last row cut short is delivered whole,
// so the buffer may grow by up to one row. Predictor 1, 3 to 9 and parameters out of range
// (non-positive sizes, more than 16 bits per component, rows of 2^31 bits or more) leave the data
// as it is: true. False when the rows would pass the buffer's limit or memory runs out.
bool applyPredictor(const PredictorParams& params, GrowBuffer& buffer);
