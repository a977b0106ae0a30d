#include "pdflib/filters/decode.h"

#include "base/ex.h"

namespace {

struct FilterName {
    std::string_view name;
    FilterKind kind;
};

// ISO 32000-1 Table 6, with the abbreviations of inline images (Table 94). RunLengthDecode is not
// supported: its names fall through as unknown.
constexpr FilterName kFilterNames[] = {
    {"/FlateDecode", FilterKind::Flate},  {"/Fl", FilterKind::Flate},
    {"/LZWDecode", FilterKind::Lzw},      {"/LZW", FilterKind::Lzw},
    {"/ASCII85Decode", FilterKind::Ascii85}, {"/A85", FilterKind::Ascii85},
    {"/ASCIIHexDecode", FilterKind::AsciiHex}, {"/AHx", FilterKind::AsciiHex},
    {"/DCTDecode", FilterKind::Dct},      {"/DCT", FilterKind::Dct},
    {"/CCITTFaxDecode", FilterKind::CcittFax}, {"/CCF", FilterKind::CcittFax},
    {"/JBIG2Decode", FilterKind::Jbig2},
    {"/JPXDecode", FilterKind::Jpx},      {"/JPX", FilterKind::Jpx},
    {"/Crypt", FilterKind::Crypt},
};

// The image decoders belong to the automation server, whose source and lines their errors name: a
// caller that matches on "[ravenhost:19]" or "[ravenhost:26]" keeps working.
constexpr const char* kDecoderHookSrc = "ravenhost";
constexpr int kJbig2HookLine = 19;
constexpr int kJpeg2000HookLine = 26;

} // namespace

FilterKind filterKind(std::string_view name) noexcept
{
    for (const FilterName& f : kFilterNames)
        if (f.name == name)
            return f.kind;
    return FilterKind::Unknown;
}

bool jbig2Decode(const unsigned char*, int, const unsigned char*, int, GrowBuffer&)
{
    throw Ex(kDecoderHookSrc, kJbig2HookLine, "unsupported jbig2 decoder");
}

bool jpeg2000Decode(const unsigned char*, int, GrowBuffer&)
{
    throw Ex(kDecoderHookSrc, kJpeg2000HookLine, "unsupported jpeg2000Decode decoder");
}
