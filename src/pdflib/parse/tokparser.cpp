#include "pdflib/parse/tokparser.h"

#include "base/ex.h"
#include "base/instream.h"
#include "base/numbers.h"
#include "base/text.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/parse/opcodes.h"

#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "tokparser";

bool isDigit(int c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(int c) noexcept
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that end a keyword or a name (ISO 32000-1 7.2.2). NUL ends a run as the end of the data did
// for the C strings this syntax was first scanned from.
bool endsRun(int c) noexcept
{
    switch (c) {
    case -1:
    case '\0':
    case '(':
    case ')':
    case '/':
    case '<':
    case '>':
    case '[':
    case ']':
        return true;
    default:
        return isPdfWhiteSpace(c);
    }
}

} // namespace

TokParser::TokParser()
    : stack_(std::make_unique<TokStack>())
{
}

TokParser::~TokParser() = default;

void TokParser::bind(OpCodes* opCodes, InStream* input, void* userData) noexcept
{
    opCodes_ = opCodes;
    input_ = input;
    userData_ = userData;
}

OpCodes& TokParser::dispatcher()
{
    if (opCodes_)
        return *opCodes_;
    if (!ownOpCodes_)
        ownOpCodes_ = std::make_unique<OpCodes>();
    return *ownOpCodes_;
}

void TokParser::push(TokPtr t)
{
    stack_->push(t.get());
    t.release();
}

bool TokParser::nextToken()
{
    if (!input_)
        return false;
    InStream& in = *input_;
    for (;;) {
        in.skipWhiteSpace();
        if (in.atEnd())
            return false;
        if (in.peek() != '%')
            break;
        in.skipToLineEnd();
    }

    const int c = in.peek();
    if (c == '(') {
        readString();
    } else if (isDigit(c) || c == '+' || c == '-' || c == '.') {
        readNumber();
    } else if (c == '<' && (isHexDigit(in.nextNonWhite()) || in.nextNonWhite() == '>')) {
        readString();
    } else if (c == '/') {
        readName();
    } else if (c == 't' && in.readKeyword("true")) {
        auto t = std::make_unique<Tok>(TokBoolean, objectNumber_);
        t->intValue = 1;
        push(std::move(t));
    } else if (c == 'f' && in.readKeyword("false")) {
        push(std::make_unique<Tok>(TokBoolean, objectNumber_));
    } else if (c == 'n' && in.readKeyword("null")) {
        push(std::make_unique<Tok>(TokNull, objectNumber_));
    } else {
        dispatcher().onKeyword(*this, scanKeyword(), objectNumber_);
        // Checked after every keyword, whoever pushed the opener: the stack, not the input's
        // shape, bounds the depth of what later code walks recursively.
        if (stack_->openCount() > limits_.maxNesting)
            throw Ex(kSrc, __LINE__, formatString("nesting too deep (limit %d)", limits_.maxNesting));
    }
    if (truncated_) {
        truncated_ = false;
        return false;
    }
    return true;
}

bool TokParser::expect(int kind, const char* message)
{
    const bool read = nextToken();
    const Tok* t = stack_->top();
    if (read && t && t->kind == kind)
        return true;
    if (message)
        throw Ex(kSrc, __LINE__, message);
    return false;
}

// A literal "(...)" (balanced parentheses, backslash escapes) or a hexadecimal "<...>" string, kept
// with its delimiters. Parentheses mean nothing inside a hexadecimal string.
void TokParser::readString()
{
    InStream& in = *input_;
    const int start = in.position();
    const bool hex = in.get() == '<';
    int depth = 1;
    for (;;) {
        const int c = in.get();
        if (c < 0 || (c == '\\' && in.get() < 0)) {
            truncated_ = true;
            return;
        }
        if (hex) {
            if (c == '>')
                break;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            break;
        }
    }
    auto t = std::make_unique<Tok>(TokString, objectNumber_);
    t->borrowText(in.data() + start, in.position() - start);
    if (securityHandler_)
        t->setText(securityHandler_->decryptString(t->textView()));
    push(std::move(t));
}

void TokParser::readNumber()
{
    InStream& in = *input_;
    const int start = in.position();
    if (in.peek() == '+' || in.peek() == '-')
        in.skip(1);
    bool digits = false;
    bool point = false;
    for (int c = in.peek();; c = in.peek()) {
        if (isDigit(c)) {
            digits = true;
        } else if (c == '.') {
            if (point)
                throw Ex(kSrc, __LINE__, "invalid number - too many decimal points");
            point = true;
        } else {
            break;
        }
        in.skip(1);
    }
    if (!digits)
        return;
    auto t = std::make_unique<Tok>(TokNumber, objectNumber_);
    t->borrowText(in.data() + start, in.position() - start);
    t->intValue = parseIntPrefix(t->textView());
    t->isReal = point ? 1 : 0;
    push(std::move(t));
}

// An empty run ("/" before a delimiter or white space) gives the name "/" and leaves what follows
// to start the next token.
void TokParser::readName()
{
    InStream& in = *input_;
    const int start = in.position();
    in.skip(1);
    const int run = runLength();
    auto t = std::make_unique<Tok>(TokName, objectNumber_);
    t->borrowText(in.data() + start, 1 + run);
    in.skip(run);
    if (run > 0 && isPdfWhiteSpace(in.peek()))
        in.skip(1);
    push(std::move(t));
}

int TokParser::runLength() const noexcept
{
    int n = 0;
    while (!endsRun(input_->peek(n)))
        ++n;
    return n;
}

// A bare word. A run that is empty (it starts on a delimiter no other token takes, or on NUL) still
// consumes its byte, so that no byte can stop the parser from moving on.
TokPtr TokParser::scanKeyword()
{
    InStream& in = *input_;
    const int start = in.position();
    const int c = in.peek();
    const int c1 = in.peek(1);
    int length;
    int consumed;
    if (c == '[' || c == ']') {
        length = consumed = 1;
    } else if ((c == '<' && c1 == '<') || (c == '>' && c1 == '>')) {
        length = consumed = 2;
    } else {
        length = consumed = runLength();
        const int end = in.peek(length);
        if (length == 0 && end != '/')
            consumed = 1;
        else if (length > 0 && isPdfWhiteSpace(end))
            ++consumed;
    }
    auto t = std::make_unique<Tok>(TokKeyword, objectNumber_);
    t->borrowText(in.data() + start, length);
    in.skip(consumed);
    return t;
}

void TokParser::collectTopReference()
{
    Tok* t = stack_->top();
    if (referenceCollector_ && t && t->kind == TokRef && referenceCollector_->top() != t)
        referenceCollector_->push(t);
}

void TokParser::parseUntilKeyword()
{
    while (nextToken()) {
        collectTopReference();
        const Tok* t = stack_->top();
        if (!t || t->kind != TokKeyword)
            continue;
        if (t->equals("stream")) {
            streamKeyword_.reset(stack_->pop());
            return;
        }
        if (t->equals("endobj") || t->equals("startxref") || t->equals("obj")) {
            stack_->popAndDelete();
            return;
        }
    }
}

TokPtr TokParser::parseDictionary()
{
    stack_->clear();
    while (nextToken()) {
        collectTopReference();
        if (stack_->count() == 1 && stack_->top()->kind == TokDict)
            return TokPtr(stack_->pop());
    }
    return nullptr;
}

std::unique_ptr<TokVector> TokParser::parseObject(TokPtr& value, int objectNumber, TokPtr& streamKeyword)
{
    value.reset();
    streamKeyword.reset();
    stack_->clear();
    streamKeyword_.reset();
    objectNumber_ = objectNumber;

    auto collected = std::make_unique<TokVector>();
    referenceCollector_ = collected.get();
    struct Uninstall {
        TokVector*& slot;
        ~Uninstall() { slot = nullptr; }
    } uninstall{referenceCollector_};

    parseUntilKeyword();
    streamKeyword = std::move(streamKeyword_);
    while (stack_->count() > 1)
        stack_->popAndDelete();
    value.reset(stack_->pop());
    stack_->clear();

    keepLiveReferences(*collected, value.get());
    if (collected->empty())
        return nullptr;
    if (collected->count() == collected->capacity())
        return collected;
    // The list lives as long as the object: it keeps no spare slots.
    auto exact = std::make_unique<TokVector>(collected->count());
    for (Tok* r : *collected)
        exact->push(r);
    return exact;
}

// Operands freed on the way (by MP or DP, by a dictionary without start, or below the value) may have
// been collected; keep only references that live in the value. An address can be collected again
// after its Tok was freed and reused, so the last entry for an address is the one that counts.
void TokParser::keepLiveReferences(TokVector& collected, const Tok* value) const
{
    if (collected.empty())
        return;
    std::unordered_set<const Tok*> live;
    std::vector<const Tok*> todo{value};
    while (!todo.empty()) {
        const Tok* t = todo.back();
        todo.pop_back();
        if (!t)
            continue;
        if (t->kind == TokRef)
            live.insert(t);
        for (int i = 0; i < t->count(); ++i)
            todo.push_back(t->item(i));
    }
    const int n = collected.count();
    int kept = n;
    for (int i = n - 1; i >= 0; --i)
        if (live.erase(collected[i]))
            collected[--kept] = collected[i];
    for (int i = kept; i < n; ++i)
        collected[i - kept] = collected[i];
    collected.truncate(n - kept);
}
