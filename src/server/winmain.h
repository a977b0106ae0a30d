// Ravenhost from its entry point to its exit: the command line, the machine values, the print
// semaphore, the web-service thread, the module, and the boxes that report the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravenhost {

// `argv` holds the program's path first. The result is 0, a Win32 code or an HRESULT.
int32_t ravenhostMain(const std::vector<std::u16string>& argv);

// The process's exit status for a result: 0 for 0; else the result's low byte, or 1 when that is
// 0 (an exit status has 8 bits; the full code is in the error box on the diagnostics channel).
int exitStatusFor(int32_t result) noexcept;

} // namespace ravenhost
