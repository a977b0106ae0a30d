// The decode chain (ISO 32000-1 7.4): the stored bytes, then each filter of /Filter in order, each
// with its own entry of /DecodeParms. A /Crypt stage decrypts with the crypt filter the stream
// names, through the document's security handler.
#include "pdflib/filters/decode.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/filters/ascii.h"
#include "pdflib/filters/ccitt.h"
#include "pdflib/filters/flate.h"
#include "pdflib/filters/jpeg.h"
#include "pdflib/filters/lzw.h"
#include "pdflib/filters/predictor.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfobjects.h"

#include <algorithm>
#include <memory>

namespace {

constexpr const char* kSrc = "streamdict";
constexpr const char* kTotalLimit = "maxTotalDecodedSize";

const Tok* resolve(const Tok* v, const PdfObjects* objects) noexcept
{
    if (v && v->kind == TokRef)
        return objects ? objects->getValue(v->intValue) : nullptr;
    return v;
}

const Tok* dictOrNull(const Tok* v) noexcept
{
    return v && v->kind == TokDict ? v : nullptr;
}

int intOr(const Tok* dict, const char* key, int fallback) noexcept
{
    const Tok* v = dict ? dict->get(key) : nullptr;
    return v && v->kind == TokNumber && !v->isReal ? v->intValue : fallback;
}

bool isInteger(const Tok* v) noexcept
{
    return v && v->kind == TokNumber && !v->isReal;
}

// A flag is a boolean, or a number set when it is not 0; any other value leaves the default.
bool flagOr(const Tok* dict, const char* key, bool fallback)
{
    const Tok* v = dict ? dict->get(key) : nullptr;
    if (v && v->kind == TokBoolean)
        return v->intValue != 0;
    if (v && v->kind == TokNumber)
        return v->isReal ? v->getReal() != 0 : v->intValue != 0;
    return fallback;
}

std::string nameText(const Tok* t)
{
    return t && t->kind == TokName ? t->toStdString() : std::string("?");
}

void traceOverLimit(const GrowBuffer& out, const DecodeBudget& budget)
{
    outputDebugString(formatString("Decoded data exceeds the limit %s (%d bytes)\n", budget.limitName, out.limit()));
}

class Chain {
public:
    Chain(StreamDict& stream, const DecodeContext* document, int depth)
        : stream_(stream)
        , document_(document)
        , objects_(document ? document->objects : nullptr)
        , budget_(decodeBudget(stream.bytes.size(), document ? document->limits : InputLimits{}))
        , depth_(depth)
    {
    }

    bool run(MemBuffer& target)
    {
        const Tok* dict = stream_.value.get();
        const Tok* filter = resolve(dict ? dict->get("/Filter") : nullptr, objects_);
        if (filter && filter->kind == TokNull)
            filter = nullptr;
        if (!filter && dict) {
            // In a stream dictionary /F names an external file (ISO 32000-1 Table 5); only a name
            // or an array there is taken as the abbreviation of /Filter.
            const Tok* f = resolve(dict->get("/F"), objects_);
            if (f && (f->kind == TokName || f->kind == TokArray))
                filter = f;
        }
        const Tok* parms = dict ? dict->get("/DecodeParms") : nullptr;
        if (!parms && dict)
            parms = dict->get("/DP");
        rawParms_ = parms;
        parms_ = resolve(parms, objects_);

        const int count = !filter ? 0 : (filter->kind == TokArray ? filter->count() : 1);
        if (count == 0) {
            target.borrow(stream_.bytes.data(), stream_.bytes.size());
            return true;
        }
        GrowBuffer current(budget_.maxOutput);
        for (int i = 0; i < count; ++i) {
            const Tok* name = filter->kind == TokArray ? resolve(filter->item(i), objects_) : filter;
            const unsigned char* in = i == 0 ? stream_.bytes.data() : current.data();
            const int length = i == 0 ? stream_.bytes.size() : current.length();
            const DecodeBudget stage = stageBudget();
            GrowBuffer out(stage.maxOutput);
            const bool decoded = runStage(name, i, in, length, out, stage);
            // A stage that fails has done its work too: it counts as much as one that succeeds.
            const bool withinTotal = charge(out.length());
            const bool totalBinds = stage.maxOutput < budget_.maxOutput;
            if (!withinTotal || (out.overLimit() && totalBinds))
                throw Ex(kSrc, __LINE__,
                         formatString("the document's decoded data exceeds the limit %s (%lld bytes)", kTotalLimit,
                                      document_->limits.maxTotalDecodedSize));
            if (!decoded) {
                if (out.overLimit())
                    traceOverLimit(out, stage);
                outputDebugString(formatString("Failed decode for filter:%s\n", nameText(name).c_str()));
                return false;
            }
            current = std::move(out);
        }
        current.terminate();
        current.moveTo(target);
        return true;
    }

private:
    // An array of parameters gives each filter the item at its own position (a null item: the
    // defaults). A single dictionary with several filters is malformed; it is given to each filter,
    // those that take no parameters ignore it.
    const Tok* stageParms(int index) const noexcept
    {
        if (parms_ && parms_->kind == TokArray)
            return resolve(parms_->item(index), objects_);
        return parms_;
    }

    // A reference in /DecodeParms, or in this filter's place of a /DecodeParms array, to an object
    // the document does not have.
    bool parmsMissing(int index) const noexcept
    {
        if (rawParms_ && rawParms_->kind == TokRef && !parms_)
            return true;
        const Tok* item = parms_ && parms_->kind == TokArray ? parms_->item(index) : nullptr;
        return item && item->kind == TokRef && !resolve(item, objects_);
    }

    // The stream's own budget, or what is left of the document's total when that is less.
    DecodeBudget stageBudget() const noexcept
    {
        DecodeBudget stage = budget_;
        if (document_ && document_->tally) {
            const long long room = document_->tally->room(document_->limits.maxTotalDecodedSize);
            if (room < stage.maxOutput) {
                stage.maxOutput = static_cast<int>(room);
                stage.limitName = kTotalLimit;
            }
        }
        return stage;
    }

    // False when the document's total is now spent past its limit.
    bool charge(int bytes) noexcept
    {
        return !document_ || !document_->tally ||
            document_->tally->charge(bytes, document_->limits.maxTotalDecodedSize);
    }

    bool runStage(const Tok* name, int index, const unsigned char* in, int length, GrowBuffer& out,
                  const DecodeBudget& stage)
    {
        const FilterKind kind = name && name->kind == TokName ? filterKind(name->textView()) : FilterKind::Unknown;
        const Tok* parms = stageParms(index);
        switch (kind) {
        case FilterKind::Flate:
            return inflateBuffer(in, length, out, stage) &&
                applyPredictor(PredictorParams::fromDict(dictOrNull(parms)), out);
        case FilterKind::Lzw: {
            auto decoder = std::make_unique<LzwDecoder>(intOr(dictOrNull(parms), "/EarlyChange", 1) != 0);
            return decoder->decode(in, length, out) && applyPredictor(PredictorParams::fromDict(dictOrNull(parms)), out);
        }
        case FilterKind::Ascii85:
            return ascii85Decode(in, length, out);
        case FilterKind::AsciiHex:
            return asciiHexDecode(in, length, out);
        case FilterKind::Dct:
            return dctDecode(in, length, out, nullptr, stage);
        case FilterKind::Jbig2:
            return runJbig2(parms, in, length, out);
        case FilterKind::Jpx:
            return jpeg2000Decode(in, length, out);
        case FilterKind::Crypt:
            return runCrypt(parms, in, length, out);
        case FilterKind::CcittFax:
            return !parmsMissing(index) && runCcitt(parms, in, length, out);
        case FilterKind::Unknown:
            break;
        }
        return false;
    }

    // The image's /Width and /Height (abbreviated /W and /H in inline images) must be integers;
    // the parameters, when given, a dictionary (a reference to a missing one fails before).
    bool runCcitt(const Tok* parms, const unsigned char* in, int length, GrowBuffer& out)
    {
        const Tok* dict = stream_.value.get();
        const Tok* width = imageEntry(dict, "/Width", "/W");
        const Tok* height = imageEntry(dict, "/Height", "/H");
        if (!isInteger(width) || !isInteger(height))
            return false;
        if (parms && parms->kind != TokDict && parms->kind != TokNull)
            return false;
        const Tok* p = dictOrNull(parms);
        CcittParams c;
        c.width = width->intValue;
        c.height = height->intValue;
        c.k = intOr(p, "/K", 0);
        c.columns = intOr(p, "/Columns", 1728);
        c.rows = intOr(p, "/Rows", 0);
        c.endOfLine = flagOr(p, "/EndOfLine", false);
        c.encodedByteAlign = flagOr(p, "/EncodedByteAlign", false);
        c.endOfBlock = flagOr(p, "/EndOfBlock", true);
        c.blackIs1 = flagOr(p, "/BlackIs1", false);
        return ccittFaxDecode(c, in, length, out);
    }

    const Tok* imageEntry(const Tok* dict, const char* key, const char* abbreviation) const noexcept
    {
        const Tok* v = dict ? dict->get(key) : nullptr;
        if (!v && dict)
            v = dict->get(abbreviation);
        return resolve(v, objects_);
    }

    bool runJbig2(const Tok* parms, const unsigned char* in, int length, GrowBuffer& out)
    {
        if (parms && parms->kind != TokDict && parms->kind != TokNull)
            return false;
        const Tok* globalsRef = dictOrNull(parms) ? parms->get("/JBIG2Globals") : nullptr;
        MemBuffer globals;
        if (globalsRef && objects_) {
            if (globalsRef->kind != TokRef)
                return false;
            // Globals are a plain stream; one that is itself JBIG2 with globals would recurse.
            if (depth_ > 0)
                return false;
            PdfObject* object = objects_->get(globalsRef->intValue);
            if (!object || object->kind != PdfObject::Stream)
                throw Ex(kSrc, __LINE__, "expected stream object");
            if (!Chain(static_cast<StreamDict&>(*object), document_, depth_ + 1).run(globals))
                return false;
        }
        return jbig2Decode(in, length, globals.data(), globals.size(), out);
    }

    bool runCrypt(const Tok* parms, const unsigned char* in, int length, GrowBuffer& out)
    {
        PdfCrypt* security = document_ ? document_->security : nullptr;
        if (!security)
            return false;
        std::string filterName = getCryptFilterName(dictOrNull(parms), objects_);
        if (filterName.empty())
            filterName = getCryptFilterName(parms_, objects_);
        // ISO 32000-1 Table 14: a /Crypt filter without /Name means /Identity.
        if (filterName.empty())
            filterName = "/Identity";
        // Bytes read from a file were decrypted as they were read; only streams built in memory
        // still hold what the handler must undo.
        if (stream_.bytesInClear || (stream_.isMetadata && !security->encryptMetadata()))
            return out.writeBytes(in, length);
        security->setObject(stream_.objectNumber);
        security->decryptStream(in, length, filterName.c_str(), out);
        return !out.overLimit();
    }

    StreamDict& stream_;
    const DecodeContext* document_;
    const PdfObjects* objects_;
    DecodeBudget budget_;
    const Tok* rawParms_ = nullptr;
    const Tok* parms_ = nullptr;
    int depth_;
};

} // namespace

long long DecodeTally::room(long long limit) const noexcept
{
    const long long left = limit - used();
    return left > 0 ? left : 0;
}

bool DecodeTally::charge(long long bytes, long long limit) noexcept
{
    return used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit;
}

DecodeBudget decodeBudget(int storedSize, const InputLimits& limits) noexcept
{
    const long long cap = std::max(0, limits.maxDecodedSize);
    const long long stored = std::max(0, storedSize);
    const long long byRatio = std::max<long long>(limits.decodeRatioFloor, stored * limits.maxDecodeRatio);
    DecodeBudget b;
    if (byRatio < cap) {
        b.maxOutput = static_cast<int>(byRatio);
        b.limitName = "maxDecodeRatio";
    } else {
        b.maxOutput = static_cast<int>(std::min<long long>(cap, INT_MAX - 1));
        b.limitName = "maxDecodedSize";
    }
    return b;
}

std::string getCryptFilterName(const Tok* parms, const PdfObjects* objects)
{
    if (!parms)
        return {};
    if (parms->kind == TokDict) {
        const Tok* name = parms->get("/Name");
        return name && name->kind == TokName ? name->toStdString() : std::string();
    }
    if (parms->kind != TokArray)
        return {};
    for (int i = 0; i < parms->count(); ++i) {
        const Tok* item = resolve(parms->item(i), objects);
        const Tok* name = item && item->kind == TokDict ? item->get("/Name") : nullptr;
        if (name && name->kind == TokName)
            return name->toStdString();
    }
    return {};
}

bool decodeStream(StreamDict& stream, MemBuffer& target, const DecodeContext* document)
{
    return Chain(stream, document, 0).run(target);
}
