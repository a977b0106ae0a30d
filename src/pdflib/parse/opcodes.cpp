#include "pdflib/parse/opcodes.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/instream.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/parse/tokparser.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace {

constexpr const char* kSrc = "opcodes";

int twoCharKey(unsigned char first, unsigned char second) noexcept
{
    return first * 256 + second;
}

// Gives a folded array or dictionary the text from its opener to `end`, when both lie in the input
// (a dispatcher may push Toks that do not).
void setSpan(Tok& t, const InStream* in, const char* begin, const char* end) noexcept
{
    if (!in || !begin || !end)
        return;
    const std::less_equal<const char*> le;
    const char* first = in->data();
    const char* last = first + in->length();
    if (le(first, begin) && le(begin, end) && le(end, last)) {
        t.borrowText(begin, static_cast<int>(end - begin));
    }
}

} // namespace

OpCodes::OpCodes()
{
    buildTables();
}

OpCodes::~OpCodes() = default;

void OpCodes::buildTables()
{
    const struct {
        char op;
        Handler handler;
    } oneChar[] = {
        {'R', &OpCodes::opRef},
        {'"', &OpCodes::opNextLineSpacedShowText},
        {'\'', &OpCodes::opNextLineShowText},
        {'Q', &OpCodes::opRestoreState},
        {'q', &OpCodes::opSaveState},
        {'c', &OpCodes::opCurveTo},
        {'v', &OpCodes::opCurveToV},
        {'y', &OpCodes::opCurveToY},
        {'g', &OpCodes::opSetFillGray},
        {'G', &OpCodes::opSetStrokeGray},
        {'f', &OpCodes::opFill},
        {'F', &OpCodes::opFillObsolete},
        {'S', &OpCodes::opStroke},
        {'s', &OpCodes::opCloseStroke},
        {'B', &OpCodes::opFillStroke},
        {'b', &OpCodes::opCloseFillStroke},
        {'W', &OpCodes::opClip},
        {'m', &OpCodes::opMoveTo},
        {'l', &OpCodes::opLineTo},
        {'h', &OpCodes::opClosePath},
        {'n', &OpCodes::opEndPath},
        {'w', &OpCodes::opSetLineWidth},
        {'J', &OpCodes::opSetLineCap},
        {'j', &OpCodes::opSetLineJoin},
        {'M', &OpCodes::opSetMiterLimit},
        {'d', &OpCodes::opSetDash},
        {'k', &OpCodes::opSetFillCmyk},
        {'K', &OpCodes::opSetStrokeCmyk},
    };
    std::fill(std::begin(oneChar_), std::end(oneChar_), nullptr);
    for (const auto& op : oneChar)
        oneChar_[static_cast<unsigned char>(op.op)] = op.handler;

    twoCharCount_ = 0;
    addTwoCharOp('B', '*', &OpCodes::opFillStroke);
    addTwoCharOp('B', 'I', &OpCodes::opBeginInlineImage);
    addTwoCharOp('B', 'T', &OpCodes::opBeginText);
    addTwoCharOp('B', 'X', &OpCodes::opBeginCompat);
    addTwoCharOp('C', 'S', &OpCodes::opSetStrokeColorSpace);
    addTwoCharOp('D', 'P', &OpCodes::opMarkPointProps);
    addTwoCharOp('D', 'o', &OpCodes::opDoXObject);
    addTwoCharOp('E', 'I', &OpCodes::opEndInlineImage);
    addTwoCharOp('E', 'T', &OpCodes::opEndText);
    addTwoCharOp('E', 'X', &OpCodes::opEndCompat);
    addTwoCharOp('I', 'D', &OpCodes::opInlineImageData);
    addTwoCharOp('M', 'P', &OpCodes::opMarkPoint);
    addTwoCharOp('R', 'G', &OpCodes::opSetStrokeRgb);
    addTwoCharOp('S', 'C', &OpCodes::opSetStrokeColor);
    addTwoCharOp('T', '*', &OpCodes::opNextLine);
    addTwoCharOp('T', 'D', &OpCodes::opMoveTextSetLeading);
    addTwoCharOp('T', 'J', &OpCodes::opShowTextArray);
    addTwoCharOp('T', 'L', &OpCodes::opTextState);
    addTwoCharOp('T', 'c', &OpCodes::opTextState);
    addTwoCharOp('T', 'd', &OpCodes::opMoveText);
    addTwoCharOp('T', 'f', &OpCodes::opTextState);
    addTwoCharOp('T', 'j', &OpCodes::opShowText);
    addTwoCharOp('T', 'm', &OpCodes::opSetTextMatrix);
    addTwoCharOp('T', 'r', &OpCodes::opTextState);
    addTwoCharOp('T', 's', &OpCodes::opTextState);
    addTwoCharOp('T', 'w', &OpCodes::opTextState);
    addTwoCharOp('T', 'z', &OpCodes::opTextState);
    addTwoCharOp('W', '*', &OpCodes::opClip);
    addTwoCharOp('b', '*', &OpCodes::opCloseFillStroke);
    addTwoCharOp('c', 'm', &OpCodes::opConcatMatrix);
    addTwoCharOp('c', 's', &OpCodes::opSetFillColorSpace);
    addTwoCharOp('f', '*', &OpCodes::opFill);
    addTwoCharOp('g', 's', &OpCodes::opSetGraphicsState);
    addTwoCharOp('r', 'e', &OpCodes::opRectangle);
    addTwoCharOp('r', 'g', &OpCodes::opSetFillRgb);
    addTwoCharOp('s', 'c', &OpCodes::opSetFillColor);
    addTwoCharOp('s', 'h', &OpCodes::opShadingFill);
    // Lookups bisect the table, so it must stay sorted whatever order the records were added in.
    std::sort(twoChar_, twoChar_ + twoCharCount_,
              [](const TwoCharOp& a, const TwoCharOp& b) { return a.key < b.key; });
}

void OpCodes::addTwoCharOp(char first, char second, Handler handler)
{
    if (twoCharCount_ >= kTwoCharOps)
        throw ProgramError(kSrc, __LINE__, "two-character operator table is full");
    twoChar_[twoCharCount_++] = {twoCharKey(first, second), handler};
}

OpCodes::Handler OpCodes::findHandler(const Tok& keyword) const noexcept
{
    const auto* text = reinterpret_cast<const unsigned char*>(keyword.text());
    if (keyword.length == 1)
        return oneChar_[text[0]];
    if (keyword.length != 2)
        return nullptr;
    const int key = twoCharKey(text[0], text[1]);
    int low = 0;
    int high = twoCharCount_ - 1;
    while (low <= high) {
        const int mid = (low + high) / 2;
        if (twoChar_[mid].key == key)
            return twoChar_[mid].handler;
        if (twoChar_[mid].key < key)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return nullptr;
}

int OpCodes::onKeyword(TokParser& parser, TokPtr keyword, int objectNumber)
{
    parser_ = &parser;
    keyword_ = std::move(keyword);
    objectNumber_ = objectNumber;
    // Whatever a handler leaves behind, or throws past, the keyword is gone after the dispatch.
    struct Release {
        TokPtr& keyword;
        ~Release() { keyword.reset(); }
    } release{keyword_};

    if (!keyword_)
        return true;
    if (useHook_ && typeid(*this) != typeid(OpCodes) && hook()) {
        pushKeyword();
        return true;
    }
    if (keyword_->equals(">>"))
        return opEndDictionary();
    if (keyword_->equals("]"))
        return opEndArray();

    static const struct {
        const char* text;
        Handler handler;
    } longOps[] = {
        {"endobj", &OpCodes::opEndObj},
        {"endbfchar", &OpCodes::opEndBfChar},
        {"endcodespacerange", &OpCodes::opEndCodeSpaceRange},
        {"endbfrange", &OpCodes::opEndBfRange},
        {"scn", &OpCodes::opSetFillColorN},
        {"SCN", &OpCodes::opSetStrokeColorN},
        {"BMC", &OpCodes::opBeginMarkedContent},
        {"BDC", &OpCodes::opBeginMarkedContentProps},
        {"EMC", &OpCodes::opEndMarkedContent},
    };
    if (keyword_->length > 2) {
        for (const auto& op : longOps) {
            if (!keyword_->equals(op.text))
                continue;
            keepKeyword_ = true;
            const bool result = (this->*op.handler)();
            // endobj ends every object body, so it reaches the stack whatever the switches say.
            if (op.handler == &OpCodes::opEndObj || pushKeywords_)
                pushKeyword();
            return result;
        }
        if (pushKeywords_)
            pushKeyword();
        return true;
    }

    const Handler handler = findHandler(*keyword_);
    if (!handler) {
        if (pushKeywords_)
            pushKeyword();
        return true;
    }
    keepKeyword_ = true;
    const bool result = (this->*handler)();
    if (pushKeywords_ && keepKeyword_)
        pushKeyword();
    return result;
}

void OpCodes::pushKeyword()
{
    if (keyword_)
        parser_->push(std::move(keyword_));
}

bool OpCodes::popOperands(int n) noexcept
{
    for (int i = 0; i < n; ++i)
        parser_->stack().popAndDelete();
    return true;
}

bool OpCodes::pushFillCopy()
{
    if (!copyFillOperators_ || !keyword_)
        return true;
    auto copy = std::make_unique<Tok>(TokKeyword, objectNumber_);
    if (keyword_->ownsText) {
        copy->setText(keyword_->textView());
    } else {
        copy->borrowText(keyword_->text(), keyword_->length);
    }
    parser_->push(std::move(copy));
    return true;
}

// "n g R" (ISO 32000-1 7.3.10). Anything that is not a usable object number gives null, so that a
// hostile number never reaches the tables sized by it.
bool OpCodes::opRef()
{
    TokStack& stack = parser_->stack();
    auto ref = std::make_unique<Tok>(TokNull, objectNumber_);
    const Tok* generation = stack.top();
    const Tok* number = stack.get(stack.count() - 2);
    if (generation && number && generation->kind == TokNumber && number->kind == TokNumber) {
        stack.popAndDelete();
        const int n = stack.popInt();
        if (n > 0 && n <= parser_->limits().maxObjectNumber) {
            ref->kind = TokRef;
            ref->intValue = n;
        }
    }
    replaceKeyword(std::move(ref));
    return true;
}

// The number of items above the nearest opener keyword on the stack (all of them when there is none).
int OpCodes::itemsAbove(const TokStack& stack, std::string_view opener) noexcept
{
    int n = 0;
    for (int i = stack.count() - 1; i >= 0; --i, ++n) {
        const Tok* t = stack.get(i);
        if (t && t->kind == TokKeyword && t->equals(opener))
            break;
    }
    return n;
}

// Items come off the stack last first; collecting them in that order and reversing once keeps the
// fold linear for arrays of any length.
bool OpCodes::opEndArray()
{
    TokStack& stack = parser_->stack();
    auto array = std::make_unique<Tok>(TokArray, objectNumber_);
    // Sized once for its items: a document holds many small arrays, and growing each by steps would
    // cost far more memory than the items themselves.
    array->reserveItems(std::max(1, itemsAbove(stack, "[")), false);
    TokPtr open;
    while (!open) {
        TokPtr item(stack.pop());
        if (!item) {
            if (array->values())
                std::reverse(array->values()->begin(), array->values()->end());
            TokWriter::dump(array.get());
            throw Ex(kSrc, __LINE__, "Invalid array. Could not find start.");
        }
        if (item->kind == TokKeyword && item->equals("["))
            open = std::move(item);
        else if (item->kind == TokKeyword) // operators are no values: see opEndDictionary
            array->push(std::make_unique<Tok>(TokNull, objectNumber_));
        else
            array->push(std::move(item));
    }
    if (array->values())
        std::reverse(array->values()->begin(), array->values()->end());
    setSpan(*array, parser_->input(), open->text(), keyword_->text());
    parser_->push(std::move(array));
    return true;
}

// Pairs come off the stack last first and are stored in that order; TokWriter writes them back from
// the last index, so the file order survives a round trip.
bool OpCodes::opEndDictionary()
{
    TokStack& stack = parser_->stack();
    auto dict = std::make_unique<Tok>(TokDict, objectNumber_);
    const int pairs = std::max(1, (itemsAbove(stack, "<<") + 1) / 2);
    dict->reserveItems(pairs, true);
    auto finish = [&](const Tok& opener) {
        setSpan(*dict, parser_->input(), opener.text(), keyword_->text() + keyword_->length);
        parser_->push(std::move(dict));
        return true;
    };
    for (;;) {
        TokPtr value(stack.pop());
        if (!value) {
            outputDebugString("Invalid dictionary. Could not find start of it.");
            return false;
        }
        if (value->kind == TokKeyword && value->equals("<<"))
            return finish(*value);
        // Operators are no values (ISO 32000-1 7.3): written back they would be read as something
        // else, so the value is taken as null, which keeps its place.
        if (value->kind == TokKeyword)
            value = std::make_unique<Tok>(TokNull, objectNumber_);
        TokPtr key(stack.pop());
        if (!key) {
            outputDebugString("Invalid dictionary2. Could not find start of it.");
            return false;
        }
        // An odd number of items: the first has no partner and is dropped.
        if (key->kind == TokKeyword && key->equals("<<"))
            return finish(*key);
        // Only names are keys (ISO 32000-1 7.3.7): a pair under anything else is dropped, so that
        // what is written back reads as the same dictionary.
        if (key->kind != TokName)
            continue;
        dict->push(std::move(value));
        dict->pushKey(shareKey(std::move(key)));
    }
}

TokPtr OpCodes::shareKey(TokPtr key)
{
    if (const auto it = sharedKeys_.find(key->textView()); it != sharedKeys_.end())
        return TokPtr(it->second);
    Tok* shared = Tok::sharedKey(key->textView());
    if (!shared)
        return key;
    sharedKeys_.emplace(shared->textView(), shared);
    return TokPtr(shared);
}

// Inline image data (ISO 32000-1 8.9.7) is binary and may hold "EI" itself: the image ends at an "EI"
// followed by white space and "Q", or by nothing but white space up to the end. The whole image then
// travels as the one BI keyword.
bool OpCodes::opBeginInlineImage()
{
    if (!parser_->input())
        throw Ex(kSrc, __LINE__, "opBeginInlineImage EI notfound");
    InStream& in = *parser_->input();
    while (in.findForward("EI")) {
        const int afterMatch = in.position();
        in.skipWhiteSpace();
        const bool ends = in.atEnd() || (in.position() > afterMatch && in.peek() == 'Q');
        if (!in.atEnd())
            in.setPosition(afterMatch);
        if (!ends)
            continue;
        const std::less_equal<const char*> le;
        const char* end = in.data() + in.position();
        if (keyword_->text() && !keyword_->ownsText && le(in.data(), keyword_->text()) && le(keyword_->text(), end))
            keyword_->length = static_cast<int>(end - keyword_->text());
        return true;
    }
    throw Ex(kSrc, __LINE__, "opBeginInlineImage EI notfound");
}

bool OpCodes::opFill() { return pushFillCopy(); }
bool OpCodes::opFillObsolete() { return pushFillCopy(); }
bool OpCodes::opMarkPoint() { return popOperands(1); }
bool OpCodes::opBeginMarkedContent() { return popOperands(1); }
bool OpCodes::opMarkPointProps() { return popOperands(2); }
bool OpCodes::opBeginMarkedContentProps() { return popOperands(2); }
bool OpCodes::hook() { return false; }

bool OpCodes::opBeginText() { return true; }
bool OpCodes::opEndText() { return true; }
bool OpCodes::opShowText() { return true; }
bool OpCodes::opNextLineSpacedShowText() { return true; }
bool OpCodes::opShowTextArray() { return true; }
bool OpCodes::opNextLineShowText() { return true; }
bool OpCodes::opMoveText() { return true; }
bool OpCodes::opConcatMatrix() { return true; }
bool OpCodes::opSetTextMatrix() { return true; }
bool OpCodes::opMoveTextSetLeading() { return true; }
bool OpCodes::opRestoreState() { return true; }
bool OpCodes::opSaveState() { return true; }
bool OpCodes::opCurveTo() { return true; }
bool OpCodes::opCurveToV() { return true; }
bool OpCodes::opCurveToY() { return true; }
bool OpCodes::opUnassigned() { return true; }
bool OpCodes::opSetStrokeColor() { return true; }
bool OpCodes::opSetFillColor() { return true; }
bool OpCodes::opShadingFill() { return true; }
bool OpCodes::opSetFillRgb() { return true; }
bool OpCodes::opSetStrokeRgb() { return true; }
bool OpCodes::opInlineImageData() { return true; }
bool OpCodes::opEndInlineImage() { return true; }
bool OpCodes::opSetFillGray() { return true; }
bool OpCodes::opSetStrokeGray() { return true; }
bool OpCodes::opRectangle() { return true; }
bool OpCodes::opStroke() { return true; }
bool OpCodes::opCloseStroke() { return true; }
bool OpCodes::opFillStroke() { return true; }
bool OpCodes::opCloseFillStroke() { return true; }
bool OpCodes::opClip() { return true; }
bool OpCodes::opMoveTo() { return true; }
bool OpCodes::opLineTo() { return true; }
bool OpCodes::opClosePath() { return true; }
bool OpCodes::opEndObj() { return true; }
bool OpCodes::opEndBfChar() { return true; }
bool OpCodes::opEndCodeSpaceRange() { return true; }
bool OpCodes::opEndBfRange() { return true; }
bool OpCodes::opDoXObject() { return true; }
bool OpCodes::opSetFillColorN() { return true; }
bool OpCodes::opSetStrokeColorN() { return true; }
bool OpCodes::opSetFillColorSpace() { return true; }
bool OpCodes::opSetStrokeColorSpace() { return true; }
bool OpCodes::opSetGraphicsState() { return true; }
bool OpCodes::opNextLine() { return true; }
bool OpCodes::opTextState() { return true; }
bool OpCodes::opEndPath() { return true; }
bool OpCodes::opSetLineWidth() { return true; }
bool OpCodes::opSetLineCap() { return true; }
bool OpCodes::opSetLineJoin() { return true; }
bool OpCodes::opSetMiterLimit() { return true; }
bool OpCodes::opSetDash() { return true; }
bool OpCodes::opSetFillCmyk() { return true; }
bool OpCodes::opSetStrokeCmyk() { return true; }
bool OpCodes::opEndMarkedContent() { return true; }
bool OpCodes::opBeginCompat() { return true; }
bool OpCodes::opEndCompat() { return true; }
