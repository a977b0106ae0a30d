/*
 * Renders an HRESULT as text; both functions read its bits as unsigned, so failure codes never
 * print negative.
 */
#include "platform/com/hresult.h"

#include "base/text.h"
#include "base/winerror.h"

std::string hresultText(HRESULT hr)
{
    const std::string text = systemMessage(static_cast<uint32_t>(hr));
    return text.empty() ? "Error string not found" : text;
}

std::string hresultHex(HRESULT hr)
{
    return formatString("0x%08x", static_cast<unsigned>(hr));
}
