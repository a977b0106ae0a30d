// The run-length codes of ITU-T T.4 (Tables 2 and 3, and the extended make-up codes of Table 3a
// that both colours share), looked up by the bits ahead in the data.
#pragma once

#include <cstdint>

namespace ccitt {

// The longest run-length code is 13 bits (black make-up codes 512 to 1728).
constexpr int kRunLookahead = 13;

struct RunCode {
    uint16_t run;  // pixels: 0 to 63 ends the run, 64 and up is a make-up code that more codes follow
    uint8_t bits;  // the code's length; 0 when the bits ahead start no code of this colour
};

// The code at the start of `ahead`, the next kRunLookahead bits of the data (first bit most
// significant).
const RunCode& runCode(bool black, unsigned ahead) noexcept;

} // namespace ccitt
