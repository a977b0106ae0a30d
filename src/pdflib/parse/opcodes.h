// OpCodes: the keyword dispatcher of the parser. Every bare word the parser reads comes here; PDF
// operators (ISO 32000-1 Annex A) reach one virtual handler each, so the same parser could drive a
// content-stream interpreter. The base class gives meaning only to what object syntax needs: "R",
// ">>", "]", inline-image skipping and a few stack rules; every other handler does nothing.
#pragma once

#include "pdflib/model/tok.h"

#include <string_view>
#include <unordered_map>

class TokParser;
class TokStack;

class OpCodes {
public:
    OpCodes();
    virtual ~OpCodes();
    OpCodes(const OpCodes&) = delete;
    OpCodes& operator=(const OpCodes&) = delete;

    // Takes the keyword and either pushes it (or what its handler made of it) onto the parser's stack
    // or frees it. Returns the handler's result (true when the keyword has no handler).
    virtual int onKeyword(TokParser& parser, TokPtr keyword, int objectNumber);

    // Handlers, one per operator. Each works on parser(), keyword() and objectNumber().
    virtual bool opRef();                        // R
    virtual bool opBeginText();                  // BT
    virtual bool opEndText();                    // ET
    virtual bool opShowText();                   // Tj
    virtual bool opNextLineSpacedShowText();     // "
    virtual bool opShowTextArray();              // TJ
    virtual bool opNextLineShowText();           // '
    virtual bool opEndDictionary();              // >>
    virtual bool opEndArray();                   // ]
    virtual bool opMoveText();                   // Td
    virtual bool opConcatMatrix();               // cm
    virtual bool opSetTextMatrix();              // Tm
    virtual bool opMoveTextSetLeading();         // TD
    virtual bool opRestoreState();               // Q
    virtual bool opSaveState();                  // q
    virtual bool opCurveTo();                    // c
    virtual bool opCurveToV();                   // v
    virtual bool opCurveToY();                   // y
    virtual bool opUnassigned();                 // no operator reaches it
    virtual bool opSetStrokeColor();             // SC
    virtual bool opSetFillColor();               // sc
    virtual bool opShadingFill();                // sh
    virtual bool opSetFillRgb();                 // rg
    virtual bool opSetStrokeRgb();               // RG
    virtual bool opBeginInlineImage();           // BI
    virtual bool opInlineImageData();            // ID
    virtual bool opEndInlineImage();             // EI
    virtual bool opSetFillGray();                // g
    virtual bool opSetStrokeGray();              // G
    virtual bool opRectangle();                  // re
    virtual bool opFill();                       // f, f*
    virtual bool opFillObsolete();               // F
    virtual bool opStroke();                     // S
    virtual bool opCloseStroke();                // s
    virtual bool opFillStroke();                 // B, B*
    virtual bool opCloseFillStroke();            // b, b*
    virtual bool opClip();                       // W, W*
    virtual bool opMoveTo();                     // m
    virtual bool opLineTo();                     // l
    virtual bool opClosePath();                  // h
    virtual bool opEndObj();                     // endobj
    virtual bool opEndBfChar();                  // endbfchar
    virtual bool opEndCodeSpaceRange();          // endcodespacerange
    virtual bool opEndBfRange();                 // endbfrange
    virtual bool opDoXObject();                  // Do
    virtual bool opSetFillColorN();              // scn
    virtual bool opSetStrokeColorN();            // SCN
    virtual bool opSetFillColorSpace();          // cs
    virtual bool opSetStrokeColorSpace();        // CS
    virtual bool opSetGraphicsState();           // gs
    virtual bool opNextLine();                   // T*
    virtual bool opTextState();                  // TL, Tc, Tf, Tr, Ts, Tw, Tz
    virtual bool opEndPath();                    // n
    virtual bool opSetLineWidth();               // w
    virtual bool opSetLineCap();                 // J
    virtual bool opSetLineJoin();                // j
    virtual bool opSetMiterLimit();              // M
    virtual bool opSetDash();                    // d
    virtual bool opSetFillCmyk();                // k
    virtual bool opSetStrokeCmyk();              // K
    virtual bool opMarkPoint();                  // MP
    virtual bool opMarkPointProps();             // DP
    virtual bool opBeginMarkedContent();         // BMC
    virtual bool opBeginMarkedContentProps();    // BDC
    virtual bool opEndMarkedContent();           // EMC
    virtual bool opBeginCompat();                // BX
    virtual bool opEndCompat();                  // EX
    // Asked before any table when useHook is set on a subclass; true takes the keyword (it is pushed
    // and dispatch ends).
    virtual bool hook();

    // True (default): a keyword is pushed after its handler unless the handler clears keepKeyword.
    bool pushKeywords() const noexcept { return pushKeywords_; }
    void setPushKeywords(bool on) noexcept { pushKeywords_ = on; }
    // True (default): f, f* and F push a second keyword with the same text.
    bool copyFillOperators() const noexcept { return copyFillOperators_; }
    void setCopyFillOperators(bool on) noexcept { copyFillOperators_ = on; }
    // False (default): hook() is never asked.
    bool useHook() const noexcept { return useHook_; }
    void setUseHook(bool on) noexcept { useHook_ = on; }

protected:
    using Handler = bool (OpCodes::*)();

    // The state of the dispatch in progress, for handlers.
    TokParser& parser() const noexcept { return *parser_; }
    Tok* keyword() const noexcept { return keyword_.get(); }
    // Puts `t` in the keyword's place: it is what gets pushed after the handler.
    void replaceKeyword(TokPtr t) noexcept { keyword_ = std::move(t); }
    int objectNumber() const noexcept { return objectNumber_; }
    // Cleared by a handler to keep the keyword off the stack; reset to true before each handler.
    void setKeepKeyword(bool keep) noexcept { keepKeyword_ = keep; }

    void buildTables();
    void addTwoCharOp(char first, char second, Handler handler);

private:
    struct TwoCharOp {
        int key; // first byte * 256 + second byte
        Handler handler;
    };
    static constexpr int kTwoCharOps = 37;

    Handler findHandler(const Tok& keyword) const noexcept;
    int runHandler(Handler handler, bool pushWhenKept, bool alwaysPush);
    void pushKeyword();
    bool popOperands(int n) noexcept;
    static int itemsAbove(const TokStack& stack, std::string_view opener) noexcept;
    bool pushFillCopy();
    // The shared Tok for a dictionary key (Tok::sharedKey), or the key itself when it is not shared.
    TokPtr shareKey(TokPtr key);

    TokParser* parser_ = nullptr;
    bool pushKeywords_ = true;
    bool copyFillOperators_ = true;
    bool useHook_ = false;
    bool keepKeyword_ = true;
    TokPtr keyword_;
    int objectNumber_ = 0;
    Handler oneChar_[256] = {};
    TwoCharOp twoChar_[kTwoCharOps] = {};
    int twoCharCount_ = 0;
    // Shared keys met so far, so that a key costs the shared table's lock only the first time.
    std::unordered_map<std::string_view, Tok*> sharedKeys_;
};
