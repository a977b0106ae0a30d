// Loading objects on first use: from their offset in the file (searching for them when the offset is
// wrong) or from an object stream, whose objects are all stored in one pass.
#include "pdflib/read/pdfmem.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/tokvector.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kSrc = "pdfmem";
// Loading one object may load others first (an indirect /Length, an object stream); a chain of them
// that deep is hostile.
constexpr size_t kMaxLoadNesting = 64;

bool isType(const Tok* value, std::string_view type)
{
    if (!value || value->kind != TokDict)
        return false;
    const Tok* t = value->get("/Type");
    return t && t->kind == TokName && t->equals(type);
}

int directInt(const Tok& dictionary, std::string_view key)
{
    const Tok* v = dictionary.get(key);
    return v && v->kind == TokNumber ? v->intValue : 0;
}

// Object-stream headers are integers separated by white space (ISO 32000-1 7.5.7), which includes
// runs of spaces as well as line ends.
bool isHeaderSpace(unsigned char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool readHeaderNumber(const unsigned char* data, int size, int& pos, int& out)
{
    while (pos < size && isHeaderSpace(data[pos]))
        ++pos;
    if (pos >= size || data[pos] < '0' || data[pos] > '9')
        return false;
    long long v = 0;
    while (pos < size && data[pos] >= '0' && data[pos] <= '9') {
        v = v * 10 + (data[pos++] - '0');
        if (v > 0x7FFFFFFF)
            return false;
    }
    out = static_cast<int>(v);
    return true;
}

} // namespace

// True when every text of the tree that is not the tree's own lies within the file's bytes.
bool PdfMem::borrowsFromSource(const Tok& value) const
{
    const char* begin = bytes_;
    const char* end = bytes_ + length_;
    std::vector<const Tok*> todo{&value};
    while (!todo.empty()) {
        const Tok* t = todo.back();
        todo.pop_back();
        if (!t)
            continue;
        if (!t->ownsText && t->text() && t->length > 0 && (t->text() < begin || t->text() + t->length > end))
            return false;
        for (int i = 0; i < t->count(); ++i)
            todo.push_back(t->item(i));
        for (int i = 0; i < t->keyCount(); ++i)
            todo.push_back(t->key(i));
    }
    return true;
}

void PdfMem::restoreInput()
{
    *input_ = InStream(fileView_->data(), fileView_->length());
}

std::unique_ptr<PdfObject> PdfMem::makeObject(int n, TokPtr value, std::unique_ptr<TokVector> references)
{
    if (isType(value.get(), "/Page"))
        return PageDict::fromObject(&objects, n, std::move(value), std::move(references));
    return std::make_unique<PdfObject>(n, std::move(value), std::move(references));
}

PdfObject* PdfMem::getObject(int n)
{
    if (n >= 0 && n < objects.count())
        if (PdfObject* o = objects.get(n))
            return o;
    if (n < 0 || n >= xref.count())
        throw Ex(kSrc, __LINE__, "invalid object number");
    const XrefEntry entry = xref.get(n);
    if (entry.type == 0 || entry.type == 'f')
        return nullptr;
    if (entry.type != 'c' && entry.type != 'n')
        throw Ex(kSrc, __LINE__, "Invalid Xref entry type");

    if (std::find(loading_.begin(), loading_.end(), n) != loading_.end())
        throw Ex(kSrc, __LINE__, formatString("object %d leads back to itself while it is loaded", n));
    if (loading_.size() >= kMaxLoadNesting)
        throw Ex(kSrc, __LINE__, "objects lead to each other too deeply while loading");
    loading_.push_back(n);
    struct Done {
        std::vector<int>& loading;
        ~Done() { loading.pop_back(); }
    } done{loading_};
    return entry.type == 'c' ? loadObjectStream(n) : loadObject(n);
}

PdfObject* PdfMem::loadObject(int n)
{
    const XrefEntry entry = xref.get(n);
    int offset = entry.type == 'n' ? entry.value : 0;
    const int length = fileLength();
    for (int attempt = 0; attempt < 4; ++attempt) {
        parser_.stack().clear();
        restoreInput();
        int position = 0;
        try {
            if (attempt == 0) {
                if (offset < 0 || offset >= length) {
                    offset = length - 1;
                    attempt = 1; // straight on to the backward scan
                    continue;
                }
                position = offset;
            } else if (attempt == 1) {
                position = scanForwardForObj(offset, n);
            } else if (attempt == 2) {
                position = scanBackForObj(offset, n);
            } else {
                position = scanForExactObj(n);
            }
        } catch (const Ex& e) {
            static const char* const names[] = {"", "scanForwardForObj", "scanBackForObj", "scanForExactObj"};
            warn(formatString("Exception %s() - %s", names[attempt], e.message().c_str()));
            continue;
        }

        int number = -1;
        int generation = 0;
        if (!readObjectHeader(position, number, generation) || number != n)
            continue;
        // Found somewhere else than recorded: remember where it really is.
        if (position != entry.value) {
            xref.setOffset(n, position);
            offsetsCorrected_ = true;
        }
        return readObjectAt(n, generation);
    }
    throw Ex(kSrc, __LINE__, "Could not find object");
}

bool PdfMem::readObjectHeader(int position, int& number, int& generation)
{
    input_->setPosition(position);
    bool header = false;
    try {
        header = parser_.nextToken() && parser_.stack().top() && parser_.stack().top()->kind == TokNumber;
        if (header) {
            number = parser_.stack().top()->intValue;
            header = parser_.nextToken() && parser_.stack().top() && parser_.stack().top()->kind == TokNumber;
        }
        if (header) {
            // Keys of encrypted objects are made with the generation the header gives.
            generation = parser_.stack().top()->intValue;
            header = parser_.nextToken() && parser_.stack().top() && parser_.stack().top()->kind == TokKeyword;
        }
    } catch (const Ex&) {
        header = false;
    }
    parser_.stack().clear();
    return header;
}

// Parses the body of object n, the input standing just after its "obj" keyword.
PdfObject* PdfMem::readObjectAt(int n, int generation)
{
    if (security)
        security->setObject(n, generation);
    TokPtr value, streamKeyword;
    std::unique_ptr<TokVector> references = parseObjectBody(n, value, streamKeyword);
    if (!value)
        return nullptr;
    // Text borrowed from the file costs nothing more while the file's bytes stay; a document that
    // gives an object to another one makes it own its text first (ObjectRenumberer).
    if (!bytesOutliveDocument_ || !borrowsFromSource(*value))
        value->ownText(&textArena_);

    // An object whose reading ran into the end of the file (no "endobj", a string or dictionary left
    // open) reads otherwise once bytes follow it, as an incremental update's do: the update writes
    // it again rather than naming its place in the file.
    if (!streamKeyword) {
        const bool openAtEnd = input_->position() >= fileLength();
        PdfObject* object = objects.put(n, makeObject(n, std::move(value), std::move(references)));
        if (object && openAtEnd)
            object->modified = true;
        return object;
    }

    InStream& in = *input_;
    const int keywordEnd = static_cast<int>(streamKeyword->text() - in.data()) + streamKeyword->length;
    const StreamExtent extent = streamExtent(in, *value, keywordEnd, n, generation);

    if (streamBytesLoaded_ + extent.length > fileLength())
        throw Ex(kSrc, __LINE__, formatString("the data of stream %d overlaps other streams", n));
    streamBytesLoaded_ += extent.length;
    // fromParsed passes over the one line end it stands on.
    in.setPosition(extent.lineEnd);
    // Like the text of values, stream bytes the handler need not decrypt stay in the file's buffer
    // while it outlives the document.
    auto stream = StreamDict::fromParsed(n, std::move(value), in, std::move(references), extent.length,
                                         security.get(), bytesOutliveDocument_);
    // Without an "endstream" after the data, what ends the data depends on what follows the file
    // (an update's streams): the same holds as for an object left open.
    const bool openAtEnd = !firstEndstream(in, extent.dataStart);
    if (extent.length != extent.declared) {
        // /Length was wrong or unusable: the object differs from the file now, and an update writes
        // it again. A /Length that is no number at all goes, with any references inside it.
        if (Tok* len = stream->value->get("/Length"); len && len->kind != TokNumber && len->kind != TokRef)
            stream->removeItem(len);
        stream->setLength(stream->bytes.size());
        stream->modified = true;
        offsetsCorrected_ = true;
    }
    if (openAtEnd)
        stream->modified = true;
    return objects.put(n, std::move(stream));
}

namespace {

bool isWhite(char c)
{
    return isPdfWhiteSpace(static_cast<unsigned char>(c));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// One pass over the file for "obj" keywords preceded by white space, each with its header: white
// space, digits (the generation), white space, digits (the object number), going backwards.
void PdfMem::buildHeaderIndex()
{
    headersIndexed_ = true;
    const char* d = input_->data();
    const int length = input_->length();
    for (int at = 1; at + 3 <= length; ++at) {
        const void* hit = std::memchr(d + at, 'o', static_cast<size_t>(length - at));
        if (!hit)
            break;
        at = static_cast<int>(static_cast<const char*>(hit) - d);
        if (at + 3 > length || d[at + 1] != 'b' || d[at + 2] != 'j' || !isWhite(d[at - 1]))
            continue;
        int p = at - 1;
        const int spaceAfterGeneration = p;
        while (p >= 0 && isWhite(d[p]))
            --p;
        const int generationEnd = p;
        while (p >= 0 && isDigit(d[p]))
            --p;
        const int generationStart = p + 1;
        if (generationStart > generationEnd || p < 0 || !isWhite(d[p]))
            continue;
        const int spaceAfterNumber = p;
        while (p >= 0 && isWhite(d[p]))
            --p;
        const int numberEnd = p;
        while (p >= 0 && isDigit(d[p]))
            --p;
        const int start = p + 1;
        if (start > numberEnd || numberEnd - start > 8)
            continue;
        int number = 0; // at most nine digits: no overflow
        for (int i = start; i <= numberEnd; ++i)
            number = number * 10 + (d[i] - '0');
        headers_.push_back({at, start, number});
        // The text "n 0 obj" exactly, as it would be written, preceded by white space.
        const bool exact = spaceAfterGeneration == generationEnd + 1 && generationStart == generationEnd &&
            d[generationStart] == '0' && spaceAfterNumber == numberEnd + 1 && d[spaceAfterNumber] == ' ' &&
            d[spaceAfterGeneration] == ' ' && start > 0 && isWhite(d[start - 1]) &&
            (d[start] != '0' || start == numberEnd);
        if (exact)
            exactHeaders_[number] = start;
    }
}

// The first object header whose "obj" lies at or after offset.
int PdfMem::scanForwardForObj(int offset, int)
{
    if (!headersIndexed_)
        buildHeaderIndex();
    const auto it = std::lower_bound(headers_.begin(), headers_.end(), offset,
                                     [](const ObjectHeader& h, int o) { return h.keyword < o; });
    if (it == headers_.end())
        throw Ex(kSrc, __LINE__, "Could not find obj start");
    return it->start;
}

// The last object header whose "obj" ends at or before offset.
int PdfMem::scanBackForObj(int offset, int)
{
    if (!headersIndexed_)
        buildHeaderIndex();
    const auto it = std::upper_bound(headers_.begin(), headers_.end(), offset - 3,
                                     [](int o, const ObjectHeader& h) { return o < h.keyword; });
    if (it == headers_.begin())
        throw Ex(kSrc, __LINE__, "Could not find obj start");
    return std::prev(it)->start;
}

// The last "n 0 obj" of the file.
int PdfMem::scanForExactObj(int n)
{
    if (!headersIndexed_)
        buildHeaderIndex();
    const auto it = exactHeaders_.find(n);
    if (it == exactHeaders_.end())
        throw Ex(kSrc, __LINE__, "Could not find obj");
    return it->second;
}

PdfObject* PdfMem::loadObjectStream(int n)
{
    const XrefEntry entry = xref.get(n);
    if (entry.type != 'c')
        return nullptr;
    const int container = entry.value;
    if (!objectStreamsDone_.count(container) && !objectStreamFailures_.count(container)) {
        try {
            unpackObjectStream(container);
            objectStreamsDone_.insert(container);
            // A nested attempt (the stream's own /Length inside it) may have failed meanwhile.
            objectStreamFailures_.erase(container);
        } catch (const Ex& e) {
            // Remembered: its other objects fail the same way without decoding it again.
            objectStreamFailures_.emplace(container, e.message());
        }
    }
    if (PdfObject* o = objects.get(n))
        return o;

    // The container did not deliver the object. An uncompressed copy elsewhere in the file still
    // serves, as for an object that is not where the table says; otherwise the lookup fails.
    std::string reason;
    if (const auto failed = objectStreamFailures_.find(container); failed != objectStreamFailures_.end())
        reason = failed->second;
    else if (const auto bad = compressedFailures_.find(n); bad != compressedFailures_.end())
        reason = bad->second;
    else
        reason = formatString("object %d is not in object stream %d", n, container);
    try {
        if (PdfObject* copy = loadUncompressedCopy(n)) {
            warn(formatString("object %d is taken from an uncompressed copy (%s)", n, reason.c_str()));
            return copy;
        }
    } catch (const Ex& e) {
        reason += "; its uncompressed copy failed too: " + e.message();
    }
    throw Ex(kSrc, __LINE__, reason);
}

PdfObject* PdfMem::loadUncompressedCopy(int n)
{
    restoreInput();
    parser_.stack().clear();
    if (!headersIndexed_)
        buildHeaderIndex();
    const auto it = exactHeaders_.find(n);
    int number = -1;
    int generation = 0;
    if (it == exactHeaders_.end() || !readObjectHeader(it->second, number, generation) || number != n)
        return nullptr;
    PdfObject* o = readObjectAt(n, generation);
    // The file's newest section does not list it at this place: an update writes it again.
    if (o)
        o->modified = true;
    return o;
}

namespace {

// The filters a stream names, for messages.
std::string filterNames(const Tok& dictionary)
{
    const Tok* filter = dictionary.get("/Filter");
    if (filter && filter->kind == TokName)
        return filter->toStdString();
    std::string names;
    for (int i = 0; filter && filter->kind == TokArray && i < filter->count(); ++i)
        if (const Tok* f = filter->item(i); f && f->kind == TokName) {
            if (!names.empty())
                names += ' ';
            names += f->textView();
        }
    return names.empty() ? std::string("its filters") : names;
}

} // namespace

void PdfMem::unpackObjectStream(int container)
{
    PdfObject* holder = nullptr;
    try {
        holder = getObject(container);
    } catch (const Ex& e) {
        throw Ex(kSrc, __LINE__,
                 formatString("object stream %d could not be loaded: %s", container, e.message().c_str()));
    }
    // The table names it as a container: a stream with /N and /First is taken as an object stream
    // whatever its /Type says.
    const bool shaped = holder && holder->value && directInt(*holder->value, "/N") > 0 &&
        directInt(*holder->value, "/First") > 0;
    if (!holder || holder->kind != PdfObject::Stream || !(isType(holder->value.get(), "/ObjStm") || shaped))
        throw Ex(kSrc, __LINE__, formatString("object %d is not an object stream", container));
    auto& stream = static_cast<StreamDict&>(*holder);

    // The index: N pairs of object number and offset (from /First) at the start of the data.
    MemBuffer data;
    const DecodeContext context = decodeContext();
    bool decoded = false;
    std::string why;
    try {
        decoded = decodeStream(stream, data, &context);
    } catch (const Ex& e) {
        why = e.message();
    }
    if (!decoded)
        throw Ex(kSrc, __LINE__,
                 formatString("object stream %d could not be decoded through %s%s%s", container,
                              filterNames(*stream.value).c_str(), why.empty() ? "" : ": ", why.c_str()));
    const int count = directInt(*stream.value, "/N");
    const int first = directInt(*stream.value, "/First");
    if (count <= 0 || first <= 0)
        throw Ex(kSrc, __LINE__, formatString("object stream %d has no valid /N and /First", container));
    std::vector<std::pair<int, int>> index;
    int pos = 0;
    for (int i = 0; i < count; ++i) {
        int number = 0, offset = 0;
        if (!readHeaderNumber(data.data(), data.size(), pos, number) ||
            !readHeaderNumber(data.data(), data.size(), pos, offset))
            break;
        if (offset <= data.size() - first)
            index.emplace_back(number, first + offset);
    }
    std::vector<int> starts;
    for (const auto& [number, offset] : index)
        starts.push_back(offset);
    std::sort(starts.begin(), starts.end());

    // The stream was decrypted as a whole: its objects' strings are in clear.
    PdfCrypt* handler = parser_.securityHandler();
    parser_.setSecurityHandler(nullptr);
    struct Restore {
        TokParser& parser;
        PdfCrypt* handler;
        OpCodes* opCodes;
        InStream* input;
        PdfObjects* objects;
        ~Restore()
        {
            // Tokens left by a parse that failed borrow from the decoded data, which goes next.
            parser.stack().clear();
            parser.setSecurityHandler(handler);
            parser.bind(opCodes, input, objects);
        }
    } restore{parser_, handler, &opCodes_, input_.get(), &objects};

    const char* base = reinterpret_cast<const char*>(data.data());
    for (const auto& [number, offset] : index) {
        // The newest definition wins: an object that a later update moved or freed stays as the
        // cross-reference table has it.
        const XrefEntry own = xref.get(number);
        const bool wanted = own.type == 'c' && own.value == container && !objects.get(number);
        const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
        const int end = next == starts.end() ? data.size() : *next;
        InStream text(base + offset, end - offset);
        parser_.bind(&opCodes_, &text, &objects);
        TokPtr value, streamKeyword;
        std::unique_ptr<TokVector> references;
        try {
            references = parser_.parseObject(value, number, streamKeyword);
            if (value && streamKeyword)
                throw Ex(kSrc, __LINE__, "Stream in compressed object stream not allowed");
        } catch (const Ex& e) {
            // Each entry has its own extent: one that fails leaves the others alone.
            parser_.stack().clear();
            if (wanted)
                compressedFailures_[number] = e.message();
            continue;
        }
        if (!value)
            break;
        if (!wanted)
            continue;
        value->ownText(&textArena_);
        objects.put(number, makeObject(number, std::move(value), std::move(references)));
    }
}
