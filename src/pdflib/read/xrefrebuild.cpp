// Rebuilding the cross-reference table from the file itself, when its own cross-reference data
// cannot be trusted (invalid syntax, no section where one must be, a /Prev that is no number or leads
// back into the chain): one scan of the object headers ("n g obj") and of the object streams they
// hold, the newest definition of each object winning, and the trailer fields of the last trailer
// found. Other readers recover such files the same way.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/filters/decode.h"

#include <algorithm>
#include <string_view>

namespace {

// Every place `word` occurs in `bytes`.
std::vector<int> occurrences(std::string_view bytes, std::string_view word)
{
    std::vector<int> at;
    for (size_t p = bytes.find(word); p != std::string_view::npos; p = bytes.find(word, p + 1))
        at.push_back(static_cast<int>(p));
    return at;
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The next integer of an object stream's header; false at its end or at anything else.
bool nextHeaderNumber(const MemBuffer& data, int& pos, int& out)
{
    const unsigned char* d = data.data();
    while (pos < data.size() && isPdfWhiteSpace(d[pos]))
        ++pos;
    if (pos >= data.size() || !isDigit(d[pos]))
        return false;
    long long v = 0;
    while (pos < data.size() && isDigit(d[pos]))
        if ((v = v * 10 + (d[pos++] - '0')) > 0x7FFFFFFF)
            return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

// The object header whose "obj" comes last before `position`; null when none.
const PdfMem::ObjectHeader* PdfMem::headerBefore(int position) const
{
    const auto it = std::upper_bound(headers_.begin(), headers_.end(), position,
                                     [](int p, const ObjectHeader& h) { return p < h.keyword; });
    return it == headers_.begin() ? nullptr : &*std::prev(it);
}

bool PdfMem::rebuildXrefFromScan()
{
    restoreInput();
    if (!headersIndexed_)
        buildHeaderIndex();
    if (headers_.empty())
        return false;

    // In file order, so that a later definition replaces an earlier one.
    xref.truncate(0);
    for (const ObjectHeader& h : headers_)
        if (h.number > 0 && h.number <= limits_.maxObjectNumber)
            xref.setEntry(h.number, 'n', h.start);
    xref.setEntry(0, 'f', 0);

    const std::string_view bytes(input_->data(), static_cast<size_t>(input_->length()));
    // Object streams are read once the security handler exists (their data may be encrypted).
    recoveredContainers_.clear();
    for (int at : occurrences(bytes, "/ObjStm"))
        if (const ObjectHeader* h = headerBefore(at); h && xref.get(h->number).value == h->start)
            if (std::find(recoveredContainers_.begin(), recoveredContainers_.end(), h->number) ==
                recoveredContainers_.end())
                recoveredContainers_.push_back(h->number);

    // Trailers: "trailer" dictionaries and cross-reference stream dictionaries, newest first.
    std::vector<int> trailers;
    for (int at : occurrences(bytes, "trailer"))
        trailers.push_back(at + 7);
    for (int at : occurrences(bytes, "/XRef"))
        if (const ObjectHeader* h = headerBefore(at))
            trailers.push_back(h->keyword + 3);
    std::sort(trailers.begin(), trailers.end());
    trailers.erase(std::unique(trailers.begin(), trailers.end()), trailers.end());
    catalog = info = encrypt = 0;
    id0.clear();
    id1.clear();
    hasId = false;
    directRoot_.reset();
    directRootIsNewest_ = false;
    for (auto it = trailers.rbegin(); it != trailers.rend(); ++it) {
        parser_.stack().clear();
        input_->setPosition(*it);
        try {
            TokPtr dictionary = parser_.parseDictionary();
            if (!dictionary)
                continue;
            // A stream dictionary that happens to hold "/XRef" in a name is not a trailer.
            const Tok* type = dictionary->get("/Type");
            if (*it > 0 && bytes.substr(static_cast<size_t>(*it - 3), 3) == "obj" && !(type && type->isName("/XRef")))
                continue;
            readTrailerFields(*dictionary);
        } catch (const Ex& e) {
            warn("a trailer found while rebuilding the cross-reference table cannot be read - " + e.message());
        }
    }
    parser_.stack().clear();
    restoreInput();

    xrefRebuilt_ = true;
    xrefRecovered_ = true;
    warn(formatString("cross-reference table rebuilt from %d object headers of the file",
                      static_cast<int>(headers_.size())));
    return true;
}

// The objects of every object stream the rebuild found: each is listed in its container unless the
// file defines it again further on.
void PdfMem::indexRecoveredObjectStreams()
{
    std::vector<int> containers;
    containers.swap(recoveredContainers_);
    for (int container : containers) {
        const int at = xref.get(container).value;
        try {
            PdfObject* holder = getObject(container);
            if (!holder || holder->kind != PdfObject::Stream)
                continue;
            auto& stream = static_cast<StreamDict&>(*holder);
            const Tok* n = stream.value->get("/N");
            if (!n || n->kind != TokNumber || n->intValue <= 0)
                continue;
            MemBuffer data;
            const DecodeContext context = decodeContext();
            if (!decodeStream(stream, data, &context))
                continue;
            int pos = 0;
            for (int i = 0; i < n->intValue; ++i) {
                int number = 0, offset = 0;
                if (!nextHeaderNumber(data, pos, number) || !nextHeaderNumber(data, pos, offset))
                    break;
                if (number <= 0 || number == container || number > limits_.maxObjectNumber)
                    continue;
                const XrefEntry own = xref.get(number);
                if (own.type == 'n' && own.value > at)
                    continue;
                if (own.type == 'c' && xref.get(own.value).value > at)
                    continue;
                xref.setEntry(number, 'c', container);
            }
        } catch (const Ex& e) {
            warn(formatString("object stream %d found while rebuilding the cross-reference table cannot be read - %s",
                              container, e.message().c_str()));
        }
    }
}
