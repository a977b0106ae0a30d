// Where the data of a stream lies in the file. /Length is believed only when "endstream" follows the
// data it gives; otherwise (a reference to a missing object or to something that is not a number, no
// /Length at all, or a wrong number) the data runs to the first "endstream" after its start, as
// other readers recover it, so a damaged length never costs a page its content.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/text.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr const char* kSrc = "pdfmem";
constexpr std::string_view kEndstream = "endstream";
constexpr std::string_view kEndobj = "endobj";

} // namespace

// After the "stream" keyword: spaces or tabs before the end of line are passed over; the end of line
// is CR LF, LF or a CR alone, as readers accept them. Without one the data starts at once.
PdfMem::StreamExtent PdfMem::frameStreamData(const InStream& in, int keywordEnd) noexcept
{
    const char* d = in.data();
    const int size = in.length();
    int p = keywordEnd;
    while (p < size && (d[p] == ' ' || d[p] == '\t'))
        ++p;
    if (p >= size || (d[p] != '\r' && d[p] != '\n'))
        return {keywordEnd, keywordEnd, 0, -1};
    StreamExtent extent{p, p, 0, -1};
    if (d[p] == '\r')
        ++p;
    if (p < size && d[p] == '\n')
        ++p;
    extent.dataStart = p;
    return extent;
}

// One pass over the file, on first need: every "endstream" with the start of the white space in
// front of it, and every "endobj". Those runs of white space do not overlap, so the pass is linear,
// and each stream then costs a binary search, however many streams need their end found.
void PdfMem::indexEndstreams(const InStream& in)
{
    endstreams_.clear();
    endobjs_.clear();
    endstreamsBase_ = in.data();
    endstreamsLength_ = in.length();
    const std::string_view file(in.data(), static_cast<size_t>(in.length()));
    for (size_t at = file.find(kEndstream); at != std::string_view::npos;
         at = file.find(kEndstream, at + kEndstream.size())) {
        size_t space = at;
        while (space > 0 && isPdfWhiteSpace(static_cast<unsigned char>(file[space - 1])))
            --space;
        endstreams_.push_back({static_cast<int>(space), static_cast<int>(at)});
    }
    for (size_t at = file.find(kEndobj); at != std::string_view::npos; at = file.find(kEndobj, at + kEndobj.size()))
        endobjs_.push_back(static_cast<int>(at));
}

// The first "endstream" that begins at or after `from` and before any "endobj" there (past an
// "endobj" it would belong to another object); null when there is none.
const PdfMem::EndstreamMark* PdfMem::firstEndstream(const InStream& in, int from)
{
    if (endstreamsBase_ != in.data() || endstreamsLength_ != in.length())
        indexEndstreams(in);
    const auto it = std::lower_bound(endstreams_.begin(), endstreams_.end(), from,
                                     [](const EndstreamMark& m, int o) { return m.keyword < o; });
    if (it == endstreams_.end())
        return nullptr;
    const auto endobj = std::lower_bound(endobjs_.begin(), endobjs_.end(), from);
    return endobj != endobjs_.end() && *endobj < it->keyword ? nullptr : &*it;
}

// The value of an indirect /Length; -1 when the object is missing, fails to load or is not a
// non-negative integer.
int PdfMem::resolveLength(int n)
{
    try {
        const PdfObject* o = getObject(n);
        const Tok* v = o ? o->value.get() : nullptr;
        if (v && v->kind == TokNumber && !v->isReal && v->intValue >= 0)
            return v->intValue;
    } catch (const Ex&) {
        // The length is taken from "endstream" instead.
    }
    return -1;
}

PdfMem::StreamExtent PdfMem::streamExtent(const InStream& in, const Tok& dictionary, int keywordEnd, int n,
                                          int generation)
{
    StreamExtent extent = frameStreamData(in, keywordEnd);
    const Tok* lengthTok = dictionary.kind == TokDict ? dictionary.get("/Length") : nullptr;
    int& declared = extent.declared;
    const char* unresolved = "Invalid stream object - invalid or missing 'Length' attribute.";
    if (lengthTok && lengthTok->kind == TokNumber && !lengthTok->isReal && lengthTok->intValue >= 0) {
        declared = lengthTok->intValue;
    } else if (lengthTok && lengthTok->kind == TokRef) {
        unresolved = "Invalid length object";
        declared = resolveLength(lengthTok->intValue);
        // Loading the length object switched the handler to that object.
        if (security)
            security->setObject(n, generation);
    }

    const int available = in.length() - extent.dataStart;
    if (declared >= 0 && declared <= available) {
        // Believed when only white space lies between the data's end and "endstream".
        const EndstreamMark* mark = firstEndstream(in, extent.dataStart + declared);
        if (mark && mark->spaceStart <= extent.dataStart + declared) {
            extent.length = declared;
            return extent;
        }
    }
    if (const EndstreamMark* mark = firstEndstream(in, extent.dataStart)) {
        // The data ends before the end of line in front of "endstream".
        const char* d = in.data();
        int end = mark->keyword;
        if (end > extent.dataStart && d[end - 1] == '\n')
            --end;
        if (end > extent.dataStart && d[end - 1] == '\r')
            --end;
        extent.length = end - extent.dataStart;
        warn(formatString("the length of stream %d is taken from \"endstream\"", n));
        return extent;
    }
    if (declared < 0)
        throw Ex(kSrc, __LINE__, unresolved);
    // No "endstream" at all (a file cut short): the data that is there.
    extent.length = std::min(declared, available);
    return extent;
}
