#include "font_harness.h"

#include "pdflib/font/fontfile.h"

void runFontHarness(const uint8_t* data, size_t size)
{
    FontDescription description;
    description.faceName = "Fuzz";
    description.fontName = "AAAAAA+Fuzz";
    auto ff = fontFileOpenData(description, std::vector<uint8_t>(data, data + size));
    if (!ff || !fontFileInit(*ff))
        return;
    // Letters, a composite-prone accented letter, a code-page character and the escapes of a string.
    const std::vector<uint8_t> subset = fontFileWriteEmbeded(*ff, u"A\u00c1\u20ac(x)\\");
    for (int code = 0; code < 256; ++code)
        fontFileGetCharWidth(*ff, code);
    if (subset.empty())
        return;
    // The subset must read back as a font itself.
    auto again = fontFileOpenData(description, subset);
    if (again)
        fontFileInit(*again);
}
