// Tok: one PDF value, and also the parser's token, so keywords and operators travel through the same
// structures as values. A Tok made by the parser borrows its text from the file buffer; Toks made by
// the program own theirs. Arrays and dictionaries own their children.
#pragma once

#include "pdflib/model/tokvector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

enum TokKind : int {
    TokNone = 0,
    TokNull = 1,
    TokBoolean = 2,
    TokNumber = 3,
    TokString = 4,
    TokRef = 5,
    TokArray = 6,
    TokDict = 7,
    TokKeyword = 8,
    TokName = 9,
};

class TextArena;
class Tok;
using TokPtr = std::unique_ptr<Tok>;

// The lists of an array (TokLists) or a dictionary (TokKeyedLists), allocated with the first item.
// They also hold the value's text pointer, which for a parsed container spans its source from the
// opener to the closer (ownText and clone copy that span once for the whole tree).
struct TokLists {
    const char* span = nullptr;
    TokVector values;

    explicit TokLists(int capacity) noexcept
        : values(capacity)
    {
    }
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};

struct TokKeyedLists : TokLists {
    TokVector keys;

    explicit TokKeyedLists(int capacity) noexcept
        : TokLists(capacity)
        , keys(capacity)
    {
    }
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};

class Tok final {
public:
    // The fields are packed so that a Tok takes 24 bytes: a large document holds millions of them.
    // Object numbers never exceed InputLimits' cap of 8,388,607, which fits 24 bits with a sign.

    // A number's integer part; 0/1 of a boolean; a reference's object number; for the root value of
    // an indirect object, the owning object's number while reference bookkeeping runs.
    int intValue = 0;
    int length = 0;
    // The indirect object this Tok belongs to (0: none).
    int objectNumber : 24 = 0;
    int kind : 5 = TokNone; // a TokKind

private:
    // Which member of the union below is in use: set once the first item or key arrives, whatever
    // the kind says (callers change a value's kind in place, a /Parent or /Length for a while).
    unsigned hasLists_ : 1 = 0;
    unsigned keyedLists_ : 1 = 0;

public:
    // A reference's object number before renumbering (0: not renumbered yet).
    int oldNumber : 29 = 0;
    unsigned isReal : 1 = 0;
    unsigned ownsText : 1 = 0;
    // One of the dictionary keys every document shares (sharedKey): never changed, never freed.
    unsigned shared : 1 = 0;

private:
    union {
        const char* text_ = nullptr;
        TokLists* lists_;
    };

public:
    explicit Tok(int kind = TokNone, int objectNumber = 0) noexcept;
    ~Tok();
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    // Deleting a shared key leaves it alone; every other Tok is destroyed and freed.
    static void operator delete(Tok* p, std::destroying_delete_t) noexcept;
    Tok(const Tok&) = delete;
    Tok& operator=(const Tok&) = delete;

    // Makers.
    // The process's one Tok for the dictionary key `nameWithSlash` (its text as it stands in a file):
    // a document holds the same few keys hundreds of thousands of times. Null for a key too long to
    // share or once the table is full, when the caller keeps a Tok of its own. Thread-safe.
    static Tok* sharedKey(std::string_view nameWithSlash);
    static TokPtr newName(std::string_view nameWithSlash);
    // A name from wide text: "/" + UTF-8, with bytes that PDF names cannot hold as they stand
    // written "#xx".
    static TokPtr newNameW(std::u16string_view name);
    static TokPtr newRef(int n);
    static TokPtr newInteger(int v);
    static TokPtr newBoolean(bool b);
    static TokPtr newReal(double x); // "%.3f"
    static TokPtr newTextString(std::u16string_view text);
    static TokPtr newKeyword(std::string_view text);
    static TokPtr newIntRect(int a, int b, int c, int d);
    static TokPtr newIdentityMatrix();
    static TokPtr newMatrix(double a, double b, double c, double d, double e, double f);
    static TokPtr newWidthsArray(const int widths[224]);
    // Appends a reference to n, creating the array when `array` is null; returns the array.
    static TokPtr arrayAddRef(TokPtr array, int n);

    // Text.
    // The bytes of a scalar, or a parsed container's source span; null when there are none.
    const char* text() const noexcept { return hasLists_ ? lists_->span : text_; }
    void setText(std::string_view text); // owned copy
    // Points at bytes owned elsewhere (the parser's input, say), which must outlive this Tok.
    void borrowText(const char* text, int length) noexcept;
    std::string_view textView() const noexcept
    {
        const char* t = text();
        return t && length > 0 ? std::string_view(t, static_cast<size_t>(length)) : std::string_view();
    }
    std::string toStdString() const { return std::string(textView()); }
    bool nameToString(std::string& out) const;
    bool equals(std::string_view s) const noexcept { return textView() == s; }
    bool isName(std::string_view s) const noexcept { return kind == TokName && equals(s); }
    bool isKeyword(std::string_view s) const noexcept { return kind == TokKeyword && equals(s); }

    // Numbers.
    void setInteger(int v);
    void setReal(double x); // "%.4f" trimmed
    double getReal() const;

    // A deep copy that owns all of its text: it borrows nothing from this value's buffers.
    TokPtr clone() const;
    void setObjectNumber(int n) noexcept;
    // Copies borrowed text into one buffer owned by this Tok, so the tree outlives its source buffer.
    // With an arena the copy is made there instead and the tree borrows from it, so the arena must
    // outlive the tree.
    void ownText(TextArena* arena = nullptr);
    // A reference or a number pushes its intValue; otherwise every reference among the values does.
    void collectRefNumbers(Vector<int>& out) const;

    // Arrays and dictionaries.
    // Array items or dictionary values; dictionary keys (names) at the same indexes. The parser stores
    // a dictionary's pairs in the reverse of their file order and TokWriter writes them last to first.
    // Null until the first item (or key) arrives.
    TokVector* values() const noexcept { return hasLists_ ? &lists_->values : nullptr; }
    TokVector* keys() const noexcept
    {
        return keyedLists_ ? &static_cast<TokKeyedLists*>(lists_)->keys : nullptr;
    }
    // Makes the lists now, sized for n items (and n keys when `keyed`), as the parser knows them.
    void reserveItems(int n, bool keyed);
    void push(TokPtr v);
    void pushFront(TokPtr v);
    void pushKey(TokPtr k);
    int count() const noexcept { return hasLists_ ? lists_->values.count() : 0; }
    int keyCount() const noexcept { return keyedLists_ ? keys()->count() : 0; }
    Tok* item(int i) const noexcept { return hasLists_ ? lists_->values.get(i) : nullptr; }
    Tok* key(int i) const noexcept { return keyedLists_ ? keys()->get(i) : nullptr; }
    Tok* valueAt(int i) const noexcept { return item(i); }
    // Replaces item i (freeing the old one); grows with null items when i is past the end.
    void setItem(int i, TokPtr v);
    // Takes item i out (keys untouched, so this serves arrays); null when out of range.
    TokPtr removeAt(int i);
    int findKey(std::string_view keyWithSlash) const noexcept;
    Tok* get(std::string_view keyWithSlash) const noexcept;
    void add(std::string_view keyWithSlash, TokPtr value);
    void addName(std::string_view keyWithSlash, std::string_view nameWithSlash);
    void addInteger(std::string_view keyWithSlash, int v);
    void addRef(std::string_view keyWithSlash, int n);
    // An existing value must be an array of four items, each set with setReal; a missing key gets a
    // new array of four "%.3f" reals.
    void setRect(std::string_view keyWithSlash, double a, double b, double c, double d);

private:
    const char*& textSlot() noexcept { return hasLists_ ? lists_->span : text_; }
    void makeLists(bool keyed, int capacity);
    void freeText() noexcept;
    void rebase(const char* oldBase, const char* oldEnd, const char* newBase, TextArena* arena);
    struct CloneSpans;
    TokPtr cloneWithin(CloneSpans& spans) const;
};
