#include "platform/com/hresult.h"

#include "base/text.h"
#include "base/winerror.h"

std::string hresultText(HRESULT hr)
{
    const auto code = static_cast<uint32_t>(hr);
    std::string text = systemMessage(code);
    // FACILITY_WIN32 wraps a Win32 code: E_INVALIDARG, E_ACCESSDENIED and the registry's failures.
    if (text.empty() && (code & 0xFFFF0000u) == 0x80070000u)
        text = systemMessage(code & 0xFFFFu);
    return text.empty() ? "Error string not found" : text;
}

std::string hresultHex(HRESULT hr)
{
    return formatString("0x%08x", static_cast<unsigned>(hr));
}
