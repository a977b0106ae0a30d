// TokParser: PDF syntax (ISO 32000-1 7.2 and 7.3) to Tok values, with a token stack. Numbers,
// strings, names and keywords are pushed as they are read; the keywords "]", ">>" and "R" fold the
// stack into arrays, dictionaries and references through OpCodes. Toks borrow their text from the
// input, so the input must outlive them (or Tok::ownText must be called). Hostile input is held to
// the parser's InputLimits: nesting depth and object numbers are capped, and no byte makes it loop.
#pragma once

#include "pdflib/model/limits.h"
#include "pdflib/model/tok.h"

#include <memory>

class InStream;
class OpCodes;
class PdfCrypt;
class TokStack;
class TokVector;

class TokParser {
public:
    TokParser();
    virtual ~TokParser();
    TokParser(const TokParser&) = delete;
    TokParser& operator=(const TokParser&) = delete;

    // Neither the dispatcher nor the input is owned. Without a dispatcher the parser uses a base
    // OpCodes of its own.
    void bind(OpCodes* opCodes, InStream* input, void* userData = nullptr) noexcept;

    // Reads one token and pushes it, or dispatches it when it is a keyword. False at the end of the
    // input, also when the input ends inside a string (nothing is pushed then). Throws Ex for a number
    // with two points, a "]" without "[", an inline image without "EI", and nesting deeper than
    // limits().maxNesting.
    bool nextToken();
    // nextToken, then the top of the stack must be of `kind`: otherwise Ex with `message`, or false
    // when `message` is null.
    bool expect(int kind, const char* message);
    // Reads until the input ends or the keyword endobj, startxref, obj or stream tops the stack. That
    // keyword is popped; "stream" is kept (streamKeyword()), the others are freed.
    void parseUntilKeyword();
    // Empties the stack, then reads until it holds exactly one dictionary, which is returned. Null when
    // the input ends first.
    TokPtr parseDictionary();
    // Parses one object body: empties the stack, reads up to the ending keyword, and hands out the
    // first value on the stack (null when none) and the "stream" keyword when the body has one. The
    // result lists the references of the value in file order (not owned: they live in the value); null
    // when it has none.
    std::unique_ptr<TokVector> parseObject(TokPtr& value, int objectNumber, TokPtr& streamKeyword);

    // Pushes a Tok (dispatchers use it). The stack owns what is on it.
    void push(TokPtr t);
    TokStack& stack() noexcept { return *stack_; }

    InStream* input() const noexcept { return input_; }
    OpCodes* opCodes() const noexcept { return opCodes_; }
    void* userData() const noexcept { return userData_; }
    // The object number every new Tok gets.
    int objectNumber() const noexcept { return objectNumber_; }
    void setObjectNumber(int n) noexcept { objectNumber_ = n; }
    // The "stream" keyword where parseUntilKeyword stopped at one, else null.
    Tok* streamKeyword() const noexcept { return streamKeyword_.get(); }
    TokPtr takeStreamKeyword() noexcept { return std::move(streamKeyword_); }
    // While set, every string token is replaced by its decryption (PdfCrypt::decryptString), which the
    // Tok then owns. The caller sets the handler's current object, as it does for streams.
    PdfCrypt* securityHandler() const noexcept { return securityHandler_; }
    void setSecurityHandler(PdfCrypt* handler) noexcept { securityHandler_ = handler; }
    const InputLimits& limits() const noexcept { return limits_; }
    void setLimits(const InputLimits& limits) noexcept { limits_ = limits; }

private:
    OpCodes& dispatcher();
    void readString();
    void readNumber();
    void readName();
    TokPtr scanKeyword();
    int runLength() const noexcept;
    void collectTopReference();
    void keepLiveReferences(TokVector& collected, const Tok* value) const;

    std::unique_ptr<TokStack> stack_;
    InStream* input_ = nullptr;
    OpCodes* opCodes_ = nullptr;
    void* userData_ = nullptr;
    int objectNumber_ = 0;
    TokPtr streamKeyword_;
    PdfCrypt* securityHandler_ = nullptr;
    // Set only while parseObject runs; it points at that call's list.
    TokVector* referenceCollector_ = nullptr;
    InputLimits limits_;
    std::unique_ptr<OpCodes> ownOpCodes_;
    // Set by readString when the input ended inside the string.
    bool truncated_ = false;
};
