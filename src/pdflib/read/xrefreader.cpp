// Finding and reading the cross-reference sections of a file: classic tables, cross-reference
// streams, incremental updates (/Prev), hybrid files (/XRefStm), linearized files, and the scan back
// from the end of the file when the chain is broken.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/numbers.h"
#include "base/text.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/model/tokvector.h"

#include <algorithm>
#include <climits>

namespace {

constexpr const char* kSrc = "pdfmem";
// Hybrid sections nest through /XRefStm; a file has no reason to nest them more than a few deep.
constexpr int kMaxSectionNesting = 32;

int directInt(const Tok& dictionary, std::string_view key, int fallback = 0)
{
    const Tok* v = dictionary.get(key);
    return v && v->kind == TokNumber ? v->intValue : fallback;
}

// The top of the stack as an integer, popped; false when the top is not a number.
bool popNumber(TokParser& parser, int& out)
{
    const Tok* t = parser.stack().top();
    if (!t || t->kind != TokNumber)
        return false;
    out = parser.stack().popInt();
    return true;
}

} // namespace

void PdfMem::readHeaderVersion()
{
    InStream probe(bytes_, length_);
    if (!probe.findForward("%PDF-", 1024))
        return;
    headerPosition_ = probe.position() - 5;
    std::string_view rest(bytes_ + probe.position(), static_cast<size_t>(probe.remaining()));
    size_t n = 0;
    while (n < rest.size() && n < 16 && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.'))
        ++n;
    if (n > 0 && rest[0] != '.')
        version = parseDecimal(rest.substr(0, n));
}

void PdfMem::loadAllXrefTables()
{
    InStream& in = *input_;
    in.setPosition(0);
    parser_.bind(&opCodes_, input_.get(), &objects);

    // A linearized file names its first-page section near the start.
    int firstPage = 0;
    {
        InStream probe(in.data(), in.length());
        if (probe.findForward("/Linearized", 1024)) {
            probe.skip(-11);
            if (probe.findBackward("obj")) {
                in.setPosition(probe.position());
                if (TokPtr lin = parser_.parseDictionary()) {
                    const int endOfFirstPage = directInt(*lin, "/E");
                    const int start = in.position();
                    const int span = endOfFirstPage - start;
                    if (span > 0) {
                        if (in.findForward("startxref", span)) {
                            parser_.stack().clear();
                            if (parser_.nextToken())
                                popNumber(parser_, firstPage);
                        } else {
                            in.setPosition(start);
                            if (in.findForward("xref", span))
                                firstPage = in.position() - 4;
                        }
                    }
                }
            }
        }
        parser_.stack().clear();
    }

    // The end of the file names the newest section in every case, linearized files included (their
    // last startxref leads to the first-page section and its /Prev chain). A "/Linearized" near the
    // start is only a hint: text that happens to hold it must not make the reader skip the real
    // sections, so its first-page section only fills what the others left unset.
    try {
        startxrefOffset = findStartXref();
    } catch (const Ex& e) {
        warn("Exception loading offset from startxref - " + e.message());
        startxrefOffset = 0;
        xrefUnreadable_ = true;
    }
    if (startxrefOffset > 0) {
        try {
            if (startxrefOffset >= in.length())
                throw Ex(kSrc, __LINE__, "startxref xrefOffset past end of file");
            loadXrefSection(startxrefOffset);
        } catch (const Ex& e) {
            // Junk before the header: most producers count offsets from the "%" of "%PDF-". When
            // the section is there, the whole file is read that way (the caller re-bases). The
            // scan-back below would find the section too, but would read its entries from the wrong
            // base.
            if (viewOffset_ == 0 && headerPosition_ > 0 && sectionStartsAt(startxrefOffset + headerPosition_)) {
                offsetsCountFromHeader_ = true;
                return;
            }
            warn("Exception loading xref table - " + e.message());
            startxrefOffset = 0;
            xrefUnreadable_ = true;
        }
    }
    if (startxrefOffset == 0) {
        try {
            startxrefOffset = recoverXref(in.length());
            if (startxrefOffset > 0) {
                xrefRecovered_ = true;
                loadXrefSection(startxrefOffset);
                // The section the scan found reads: an update may chain to it.
                xrefUnreadable_ = false;
            }
        } catch (const Ex& e) {
            warn("Exception loading scanback xref table - " + e.message());
            xrefDamaged_ = true;
            if (firstPage <= 0)
                throw;
        }
    }

    if (firstPage > 0 && !sectionsRead_.count(firstPage)) {
        // After the newest sections of an updated file, this only fills what they left unset.
        try {
            loadXrefSection(firstPage);
        } catch (const Ex& e) {
            warn("Ignoring exception loading linearized xref - " + e.message());
        }
    }
}

bool PdfMem::sectionStartsAt(int position) const
{
    InStream probe(bytes_, length_);
    if (position <= 0 || position >= length_)
        return false;
    probe.setPosition(position);
    probe.skipWhiteSpace();
    if (probe.readKeyword("xref"))
        return true;
    // "n g obj": a cross-reference stream.
    for (int field = 0; field < 2; ++field) {
        if (probe.peek() < '0' || probe.peek() > '9')
            return false;
        while (probe.peek() >= '0' && probe.peek() <= '9')
            probe.skip(1);
        if (!isPdfWhiteSpace(probe.peek()))
            return false;
        probe.skipWhiteSpace();
    }
    return probe.readKeyword("obj");
}

int PdfMem::findStartXref()
{
    InStream& in = *input_;
    if (!in.findEofMarker())
        throw Ex(kSrc, __LINE__, "Could not find %%EOF");
    const int afterEof = in.position();
    in.backToLineBreak();
    in.backToLineBreak();
    parser_.stack().clear();
    if (!parser_.nextToken())
        throw Ex(kSrc, __LINE__, "Could not parse startxref");
    if (const Tok* t = parser_.stack().top(); t && t->isKeyword("startxref")) {
        parser_.stack().clear();
        if (!parser_.nextToken())
            throw Ex(kSrc, __LINE__, "Could not parse offset");
    }
    const Tok* t = parser_.stack().top();
    if (!t || t->kind != TokNumber || t->isReal)
        throw Ex(kSrc, __LINE__, "Failed to read 'cross-reference table start address'");
    const int offset = t->intValue;
    parser_.stack().clear();
    if (offset >= afterEof)
        throw Ex(kSrc, __LINE__, "Invalid xref offset past EOF");
    return offset;
}

int PdfMem::recoverXref(int limit)
{
    InStream& in = *input_;
    if (in.findBackwardFrom(std::min(limit, in.length()), "%%EOF")) {
        if (!in.findBackward("trailer"))
            throw Ex(kSrc, __LINE__, "Could not find xref trailer");
    } else if (!in.findBackwardFrom(std::min(limit, in.length()), "trailer")) {
        throw Ex(kSrc, __LINE__, "Could not find xref trailer 2");
    }
    in.skip(-7);
    if (!in.findBackward("xref"))
        throw Ex(kSrc, __LINE__, "Could not find xref");
    return in.position() - 4;
}

// Reads the section at `offset` and the chain of older sections its /Prev names. Each section is read
// once: a chain that comes back to a section already read ends there.
void PdfMem::loadXrefSection(int offset)
{
    if (sectionNesting_ >= kMaxSectionNesting)
        throw Ex(kSrc, __LINE__, "cross-reference sections nested too deeply");
    ++sectionNesting_;
    struct Leave {
        int& nesting;
        ~Leave() { --nesting; }
    } leave{sectionNesting_};

    bool recoverOnFailure = false; // the section that named `offset` was a classic one
    while (offset >= 1) {
        if (!sectionsRead_.insert(offset).second) {
            warn(formatString("cross-reference section at %d read twice: the chain ends there", offset));
            xrefDamaged_ = true;
            return;
        }
        bool classic = false;
        int prev = 0;
        try {
            prev = loadOneSection(offset, classic);
        } catch (const Ex& e) {
            if (!recoverOnFailure)
                throw;
            warn("Exception loading prevOffset xref table - " + e.message());
            xrefDamaged_ = true;
            try {
                const int r = recoverXref(startxrefOffset);
                if (startxrefOffset <= 0)
                    return;
                xrefRecovered_ = true;
                offset = r;
                recoverOnFailure = false;
                continue;
            } catch (const Ex& e2) {
                warn("Exception loading prevoffset scanback xref table - " + e2.message());
                throw;
            }
        }
        offset = prev;
        recoverOnFailure = classic;
    }
}

// One section; returns its /Prev (0 when none).
int PdfMem::loadOneSection(int offset, bool& classic)
{
    InStream& in = *input_;
    parser_.stack().clear();
    in.setPosition(offset);
    in.skipWhiteSpace();
    in.readKeyword("endobj");

    if (in.readKeyword("xref")) {
        classic = true;
        // Entries a classic table marks free are applied after its /XRefStm: in a hybrid file the
        // stream holds the objects of object streams that the table lists as free.
        std::vector<int> freed;
        readXrefTable(freed);
        TokPtr trailer = parser_.parseDictionary();
        if (!trailer)
            throw Ex(kSrc, __LINE__, "Could not parse xref trailer dict");
        readTrailerFields(*trailer);
        noteBrokenPrev(*trailer);
        const int prev = directInt(*trailer, "/Prev");
        const int xrefStm = directInt(*trailer, "/XRefStm");
        trailer.reset();
        if (xrefStm > 0) {
            try {
                loadXrefSection(xrefStm);
            } catch (const Ex& e) {
                if (prev != 0)
                    throw;
                warn("Exception loading /XRefStm section - " + e.message());
            }
        }
        for (int i : freed)
            if (xref.get(i).type == 0)
                xref.setEntry(i, 'f', 0);
        return prev;
    }

    // A cross-reference stream object: "n g obj << ... >> stream".
    int number = 0, generation = 0;
    if (!parser_.nextToken() || !popNumber(parser_, number) || !parser_.nextToken() ||
        !popNumber(parser_, generation) || !parser_.nextToken() || !parser_.stack().top() ||
        parser_.stack().top()->kind != TokKeyword)
        throw Ex(kSrc, __LINE__, "Invalid xref stream obj");
    TokPtr dictionary = parser_.parseDictionary();
    if (!dictionary)
        throw Ex(kSrc, __LINE__, "Could not parse xref stream dict");
    readTrailerFields(*dictionary);
    noteBrokenPrev(*dictionary);
    const int prev = directInt(*dictionary, "/Prev");
    parser_.parseUntilKeyword();
    TokPtr streamKeyword = parser_.takeStreamKeyword();
    parser_.stack().clear();
    if (!streamKeyword)
        throw Ex(kSrc, __LINE__, "Could not find xref stream op");
    // The data begins after the end of line that follows the keyword itself.
    in.setPosition(static_cast<int>(streamKeyword->text() - in.data()) + streamKeyword->length);
    const int length = directInt(*dictionary, "/Length");
    auto stream = StreamDict::fromParsed(number, std::move(dictionary), in, nullptr, length, nullptr);
    readXrefStream(*stream);
    return prev;
}

void PdfMem::readXrefTable(std::vector<int>& freed)
{
    InStream& in = *input_;
    for (;;) {
        parser_.stack().clear();
        if (in.readKeyword("trailer"))
            return;
        int start = 0, count = 0;
        if (!parser_.nextToken() || !popNumber(parser_, start))
            throw Ex(kSrc, __LINE__, "Failed to read cross-reference table start ob num");
        if (!parser_.nextToken() || !popNumber(parser_, count))
            throw Ex(kSrc, __LINE__, "Failed to read cross-reference table number of objects");
        const long long end = static_cast<long long>(start) + count;
        int shift = 0;
        for (long long i = start; i < end; ++i) {
            parser_.stack().clear();
            int offset = 0;
            if (!parser_.nextToken() || !popNumber(parser_, offset))
                throw Ex(kSrc, __LINE__, "Failed to read a cross-reference table object number");
            if (!parser_.nextToken() || !parser_.stack().top() || parser_.stack().top()->kind != TokNumber)
                throw Ex(kSrc, __LINE__, "Failed to read a cross-reference revision number");
            const bool generation65535 = parser_.stack().top()->equals("65535");
            parser_.stack().clear();
            if (!parser_.nextToken() || !parser_.stack().top())
                throw Ex(kSrc, __LINE__, "Failed to read a cross-reference entry type");
            const bool isFree = parser_.stack().top()->isKeyword("f");
            // Writers that number the first subsection from 1 while it starts with object 0's entry:
            // the subsection then covers objects 0 to count - 1.
            if (start == 1 && i == 1 && generation65535 && isFree)
                shift = 1;
            const long long n = i - shift;
            if (n < 0 || n > limits_.maxObjectNumber)
                throw Ex(kSrc, __LINE__,
                         formatString("cross-reference index %lld out of range (limit %d)", n, limits_.maxObjectNumber));
            if (xref.get(static_cast<int>(n)).type != 0)
                continue;
            if (isFree)
                freed.push_back(static_cast<int>(n));
            else
                xref.setEntry(static_cast<int>(n), 'n', offset);
        }
    }
}

void PdfMem::readXrefStream(StreamDict& stream)
{
    const Tok& d = *stream.value;
    MemBuffer data;
    // Cross-reference streams are never encrypted (ISO 32000-1 7.6.1).
    DecodeContext context = decodeContext();
    context.security = nullptr;
    if (!decodeStream(stream, data, &context))
        throw Ex(kSrc, __LINE__, "Xref Stream could not be decoded");

    const Tok* w = d.get("/W");
    if (!w || w->kind != TokArray)
        throw Ex(kSrc, __LINE__, "Xref Stream array expected");
    int widths[3];
    static const char* const widthMessages[3] = {"Xref Stream num 0 expected", "Xref Stream num 1 expected",
                                                 "Xref Stream num 2 expected"};
    for (int k = 0; k < 3; ++k) {
        const Tok* v = w->item(k);
        if (!v || v->kind != TokNumber)
            throw Ex(kSrc, __LINE__, widthMessages[k]);
        widths[k] = v->intValue;
        if (widths[k] < 0 || widths[k] > 8)
            throw Ex(kSrc, __LINE__, formatString("Xref Stream field width %d out of range", widths[k]));
    }
    const Tok* size = d.get("/Size");
    if (!size || size->kind != TokNumber)
        throw Ex(kSrc, __LINE__, "Xref Stream size num expected");

    // The subsections: /Index pairs, or 0 to /Size - 1.
    std::vector<std::pair<int, int>> ranges;
    if (const Tok* index = d.get("/Index")) {
        if (index->kind != TokArray)
            throw Ex(kSrc, __LINE__, "Xref Stream index array expected");
        for (int k = 0; k < index->count(); k += 2) {
            const Tok* first = index->item(k);
            const Tok* count = index->item(k + 1);
            if (!first || first->kind != TokNumber)
                throw Ex(kSrc, __LINE__, "Xref Stream first ob num expected");
            if (!count || count->kind != TokNumber)
                throw Ex(kSrc, __LINE__, "Xref Stream num of ob expected");
            ranges.emplace_back(first->intValue, count->intValue);
        }
    } else {
        ranges.emplace_back(0, size->intValue);
    }

    const int entrySize = widths[0] + widths[1] + widths[2];
    if (entrySize == 0)
        return;
    const unsigned char* p = data.data();
    const long long entries = data.size() / entrySize;
    long long k = 0;
    auto field = [&](int width) {
        unsigned long long v = 0;
        for (int b = 0; b < width; ++b)
            v = v << 8 | *p++;
        return v;
    };
    for (const auto& [first, count] : ranges) {
        long long i = 0;
        for (; i < count && k < entries; ++i, ++k) {
            // A missing type field means type 1 (ISO 32000-1 7.5.8.2).
            const unsigned long long type = widths[0] == 0 ? 1 : field(widths[0]);
            const unsigned long long f2 = field(widths[1]);
            const unsigned long long f3 = field(widths[2]);
            const long long n = static_cast<long long>(first) + i;
            if (n < 0)
                continue;
            if (n > limits_.maxObjectNumber)
                throw Ex(kSrc, __LINE__,
                         formatString("cross-reference index %lld out of range (limit %d)", n, limits_.maxObjectNumber));
            if (xref.get(static_cast<int>(n)).type != 0 || f2 > INT_MAX || f3 > INT_MAX)
                continue;
            if (type == 1)
                xref.setEntry(static_cast<int>(n), 'n', static_cast<int>(f2));
            else if (type == 2)
                xref.setEntry(static_cast<int>(n), 'c', static_cast<int>(f2));
            else if (type == 3)
                xref.setEntry(static_cast<int>(n), 'f', 0);
        }
        if (i < count) {
            warn("cross-reference stream lists more entries than its data holds");
            break;
        }
    }
}

// A /Prev that is not a whole number hides the older sections: the chain cannot be trusted.
void PdfMem::noteBrokenPrev(const Tok& dictionary)
{
    const Tok* prev = dictionary.get("/Prev");
    if (prev && (prev->kind != TokNumber || prev->isReal || prev->intValue < 0)) {
        warn("a cross-reference section's /Prev is not an offset");
        xrefDamaged_ = true;
    }
}

void PdfMem::readTrailerFields(const Tok& dictionary)
{
    auto number = [&](std::string_view key, int& field) {
        const Tok* v = dictionary.get(key);
        if (field == 0 && v && (v->kind == TokRef || v->kind == TokNumber))
            field = v->intValue;
    };
    number("/Info", info);
    number("/Encrypt", encrypt);
    // Both forms of /Root are kept, the newest of each; the newest of all wins (see chooseCatalog).
    if (const Tok* root = dictionary.get("/Root"); !directRoot_ && root && root->kind == TokDict) {
        directRoot_ = root->clone();
        directRootIsNewest_ = catalog == 0;
    }
    number("/Root", catalog);
    const Tok* id = dictionary.get("/ID");
    if (!hasId && id && id->kind == TokArray) {
        const Tok* a = id->item(0);
        const Tok* b = id->item(1);
        if (a && a->kind == TokString)
            id0 = PdfString::decode(a->textView());
        if (b && b->kind == TokString)
            id1 = PdfString::decode(b->textView());
        hasId = true;
    }
}
