/*
 * Implements Tok, the packed 24-byte PDF value: pooled allocation, text that is either owned or
 * borrowed, child lists made on first use, makers for common values, and deep copies. A scalar
 * keeps its text pointer in the union. The first item or key moves that pointer into a TokLists,
 * which an array turns into a TokKeyedLists when a key arrives. Parsed trees borrow their text, so
 * clone and ownText copy a container's source span once and point descendants into that copy
 * through CloneSpans and rebase. Shared keys pass through clone, setObjectNumber and delete
 * untouched.
 */
#include "pdflib/model/tok.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/numbers.h"
#include "base/slabpool.h"
#include "base/text.h"
#include "pdflib/model/limits.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/model/textarena.h"

#include <cstring>
#include <functional>
#include <new>
#include <vector>

namespace {

constexpr const char* kSrc = "tok";

// A heap copy with a trailing NUL, which freeText frees with delete[] when ownsText is set.
char* copyText(std::string_view s)
{
    char* p = new char[s.size() + 1];
    if (!s.empty())
        std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Bytes a name can hold as they stand: printable ASCII other than the delimiters and "#".
bool isRegularNameByte(unsigned char c)
{
    // Control bytes, space, DEL and up, the listed delimiters and '#' must be escaped; c is never
    // 0 here, so strchr cannot match the string's terminator.
    if (c <= 0x20 || c >= 0x7F)
        return false;
    return !std::strchr("()<>[]{}/%#", c);
}

} // namespace

Tok::Tok(int kind, int objectNumber) noexcept
    : objectNumber(objectNumber)
    , kind(kind)
{
}

static_assert(sizeof(Tok) == 24, "a Tok is one pool block");
static_assert(InputLimits{}.maxObjectNumber <= (1 << 23) - 1, "object numbers fit a Tok's 24 bits");

// The size argument is ignored because Tok is final: every block is exactly one Tok.
void* Tok::operator new(std::size_t)
{
    return SlabPool<sizeof(Tok)>::allocate();
}

void Tok::operator delete(void* p) noexcept
{
    SlabPool<sizeof(Tok)>::release(p);
}

// A delete expression and TokPtr use this overload, so a shared key is neither destroyed nor
// freed. A list or a clone can therefore hold it like any other child and still be deleted
// wholesale.
void Tok::operator delete(Tok* p, std::destroying_delete_t) noexcept
{
    if (p->shared)
        return;
    p->~Tok();
    SlabPool<sizeof(Tok)>::release(p);
}

void* TokLists::operator new(std::size_t)
{
    return SlabPool<sizeof(TokLists)>::allocate();
}

void TokLists::operator delete(void* p, std::size_t) noexcept
{
    SlabPool<sizeof(TokLists)>::release(p);
}

void* TokKeyedLists::operator new(std::size_t)
{
    return SlabPool<sizeof(TokKeyedLists)>::allocate();
}

void TokKeyedLists::operator delete(void* p, std::size_t) noexcept
{
    SlabPool<sizeof(TokKeyedLists)>::release(p);
}

Tok::~Tok()
{
    // freeText must run before the lists go, since textSlot reads the span out of them.
    freeText();
    if (!hasLists_)
        return;
    lists_->values.deleteAll();
    if (keyedLists_) {
        // The cast picks TokKeyedLists' destructor and pool: TokLists has no virtual destructor,
        // so deleting through lists_ would skip the keys vector and return the block to the wrong
        // pool.
        auto* keyed = static_cast<TokKeyedLists*>(lists_);
        keyed->keys.deleteAll();
        delete keyed;
    } else {
        delete lists_;
    }
}

// An array's lists become a dictionary's by moving the items into keyed lists.
void Tok::makeLists(bool keyed, int capacity)
{
    // Existing lists are kept unless an unkeyed list must become keyed, and capacity only counts
    // when lists are made. Example: push on a dictionary finds keyed lists, returns here, and then
    // appends to its values.
    if (hasLists_ && (keyedLists_ || !keyed))
        return;
    TokLists* fresh = keyed ? new TokKeyedLists(capacity) : new TokLists(capacity);
    if (hasLists_) {
        fresh->span = lists_->span;
        fresh->values = std::move(lists_->values);
        delete lists_;
    } else {
        // text_ and span share the union, so the text pointer is carried into the lists before
        // lists_ overwrites it.
        fresh->span = text_;
    }
    lists_ = fresh;
    hasLists_ = 1;
    keyedLists_ = keyed ? 1 : 0;
}

void Tok::reserveItems(int n, bool keyed)
{
    // A count of zero or less still makes lists, with capacity 1.
    makeLists(keyed, n > 0 ? n : 1);
}

void Tok::freeText() noexcept
{
    const char*& slot = textSlot();
    // Borrowed text (file bytes, an arena, a parent's copy) is only forgotten, never freed.
    if (ownsText)
        delete[] slot;
    slot = nullptr;
    length = 0;
    ownsText = false;
}

void Tok::setText(std::string_view s)
{
    // The copy is made before freeText, so `s` may view this Tok's own text, as rebase's
    // setText(textView()) does.
    char* p = copyText(s);
    freeText();
    textSlot() = p;
    length = static_cast<int>(s.size());
    ownsText = true;
}

void Tok::borrowText(const char* p, int n) noexcept
{
    freeText();
    textSlot() = p;
    // ownsText was cleared by freeText; a null pointer forces length 0 so that textView stays
    // empty.
    length = p ? n : 0;
}

TokPtr Tok::newName(std::string_view nameWithSlash)
{
    auto t = std::make_unique<Tok>(TokName);
    t->setText(nameWithSlash);
    return t;
}

TokPtr Tok::newNameW(std::u16string_view name)
{
    std::string s = "/";
    // Each byte of the narrowed text is kept or written as '#' plus two hex digits: u"A B" gives
    // "/A#20B", and '#' itself becomes "#23".
    for (unsigned char c : toNarrow(name)) {
        if (isRegularNameByte(c))
            s += static_cast<char>(c);
        else
            s += formatText("#%02X", c);
    }
    return newName(s);
}

TokPtr Tok::newRef(int n)
{
    auto t = std::make_unique<Tok>(TokRef);
    t->intValue = n;
    return t;
}

TokPtr Tok::newInteger(int v)
{
    auto t = std::make_unique<Tok>(TokNumber);
    t->intValue = v;
    return t;
}

TokPtr Tok::newBoolean(bool b)
{
    auto t = std::make_unique<Tok>(TokBoolean);
    t->intValue = b ? 1 : 0;
    return t;
}

TokPtr Tok::newReal(double x)
{
    auto t = std::make_unique<Tok>(TokNumber);
    t->isReal = 1;
    t->setText(formatFixed3(x));
    // intValue is parsed from the start of the formatted text rather than converted from x.
    t->intValue = parseIntPrefix(t->textView());
    return t;
}

TokPtr Tok::newTextString(std::u16string_view text)
{
    auto t = std::make_unique<Tok>(TokString);
    t->setText(PdfString::fromWide(text));
    return t;
}

TokPtr Tok::newKeyword(std::string_view text)
{
    auto t = std::make_unique<Tok>(TokKeyword);
    t->setText(text);
    return t;
}

TokPtr Tok::newIntRect(int a, int b, int c, int d)
{
    auto t = std::make_unique<Tok>(TokArray);
    for (int v : {a, b, c, d})
        t->push(newInteger(v));
    return t;
}

TokPtr Tok::newIdentityMatrix()
{
    auto t = std::make_unique<Tok>(TokArray);
    for (int v : {1, 0, 0, 1, 0, 0})
        t->push(newInteger(v));
    return t;
}

TokPtr Tok::newMatrix(double a, double b, double c, double d, double e, double f)
{
    auto t = std::make_unique<Tok>(TokArray);
    for (double v : {a, b, c, d, e, f})
        t->push(newReal(v));
    return t;
}

TokPtr Tok::newWidthsArray(const int widths[224])
{
    auto t = std::make_unique<Tok>(TokArray);
    for (int i = 0; i < 224; ++i)
        t->push(newInteger(widths[i]));
    return t;
}

TokPtr Tok::arrayAddRef(TokPtr array, int n)
{
    // A null array is replaced by a new empty one, so a first call can start from nothing.
    if (!array)
        array = std::make_unique<Tok>(TokArray);
    array->push(newRef(n));
    return array;
}

bool Tok::nameToString(std::string& out) const
{
    if (kind != TokName)
        return false;
    out = toStdString();
    return true;
}

void Tok::setInteger(int v)
{
    // An integer lives in intValue, so any old text, such as a real's digits, is freed.
    freeText();
    kind = TokNumber;
    intValue = v;
    isReal = 0;
}

void Tok::setReal(double x)
{
    // The text is set before kind changes. intValue is 0 here, unlike in newReal, so a real's
    // value must be read from its text, as getReal does.
    const std::string s = formatReal(x);
    setText(s);
    kind = TokNumber;
    intValue = 0;
    isReal = 1;
}

double Tok::getReal() const
{
    // Non-real numbers answer from intValue and other kinds give 0.0; a real parses at most the
    // first 30 characters of its text.
    if (!isReal)
        return kind == TokNumber ? intValue : 0.0;
    if (!text())
        throw Ex(kSrc, __LINE__, "expected string");
    const std::string_view v = textView();
    return parseDecimal(v.substr(0, v.size() < 30 ? v.size() : 30));
}

// Source buffers already copied for one clone: text borrowed from inside one of them points into the
// copy instead of being copied again, so a parsed tree costs one allocation, as ownText gives.
struct Tok::CloneSpans {
    struct Span {
        const char* begin;
        const char* end;
        const char* copy;
    };
    std::vector<Span> spans;

    const char* find(const char* text, int length) const noexcept
    {
        // std::less_equal gives a total order on pointers, so comparing text with an unrelated
        // buffer's bounds is defined. The innermost span is searched first. Example: a span
        // [1000,1010) copied to 5000 maps a child's text at 1003 to 5003.
        const std::less_equal<const char*> le;
        for (auto it = spans.rbegin(); it != spans.rend(); ++it)
            if (le(it->begin, text) && le(text + length, it->end))
                return it->copy + (text - it->begin);
        return nullptr;
    }
};

TokPtr Tok::clone() const
{
    CloneSpans spans;
    return cloneWithin(spans);
}

// A clone never borrows from the source: a copied value goes into other objects and other documents,
// which outlive the buffer the source borrowed from (the file of a merged document, an object's buffer
// that a save frees). Text is copied once for the outermost borrowing value; what lies inside it
// borrows from that copy, which the clone owns.
TokPtr Tok::cloneWithin(CloneSpans& spans) const
{
    // A shared key comes back as itself: its destroying delete makes the returned TokPtr harmless,
    // and the sharing survives the copy.
    if (shared)
        return TokPtr(const_cast<Tok*>(this));
    auto t = std::make_unique<Tok>(kind, objectNumber);
    t->intValue = intValue;
    t->isReal = isReal;
    t->oldNumber = oldNumber;
    bool spanPushed = false;
    // Capacity is the source's count, but at least 5.
    if (hasLists_)
        t->makeLists(keyedLists_, count() > 5 ? count() : 5);
    if (const char* from = text(); from && length > 0) {
        // Owned text is a separate allocation and cannot lie inside any ancestor's span, so only
        // borrowed text is looked up.
        const char* inCopy = ownsText ? nullptr : spans.find(from, length);
        if (inCopy) {
            t->borrowText(inCopy, length);
        } else {
            t->setText(textView());
            // Only a container's copy becomes a span, since only it has descendants that may
            // borrow from inside it. It is popped after the children, so the stack holds just the
            // current ancestors.
            if (hasLists_) {
                spans.spans.push_back({from, from + length, t->text()});
                spanPushed = true;
            }
        }
    }
    auto copyList = [&spans](const TokVector& from, TokVector& to) {
        for (const Tok* item : from) {
            // Each child is stored before its TokPtr lets go, so a throwing push still frees it;
            // null children stay null, which keeps keys and values aligned.
            TokPtr c = item ? item->cloneWithin(spans) : nullptr;
            to.push(c.get());
            c.release();
        }
    };
    if (hasLists_)
        copyList(lists_->values, *t->values());
    if (keyedLists_)
        copyList(*keys(), *t->keys());
    if (spanPushed)
        spans.spans.pop_back();
    return t;
}

void Tok::setObjectNumber(int n) noexcept
{
    // Shared keys belong to every document and keep the number they were made with.
    if (shared)
        return;
    objectNumber = n;
    for (int i = 0; i < count(); ++i)
        if (Tok* v = item(i))
            v->setObjectNumber(n);
    for (int i = 0; i < keyCount(); ++i)
        if (Tok* k = key(i))
            k->setObjectNumber(n);
}

void Tok::ownText(TextArena* arena)
{
    // The old range is captured first. Descendants whose text lies in [oldBase, oldBase +
    // oldLength) move to the same offset in the copy.
    const char* oldBase = text();
    const int oldLength = length;
    // A Tok that owns its text already keeps it; descendants may still borrow from elsewhere (a
    // file's bytes, say), and those copy theirs.
    char* copy = nullptr;
    if (!ownsText) {
        try {
            copy = arena ? arena->copy(textView()) : copyText(textView());
        } catch (const std::bad_alloc&) {
            assertFailed(__FILE__, __LINE__);
        }
    }
    // When this Tok already owns its text, newBase is that same buffer: descendants inside it keep
    // their addresses, and only those borrowing from elsewhere are copied.
    const char* newBase = copy ? copy : oldBase;
    for (int i = 0; i < count(); ++i)
        if (Tok* v = item(i))
            v->rebase(oldBase, oldBase + oldLength, newBase, arena);
    for (int i = 0; i < keyCount(); ++i)
        if (Tok* k = key(i))
            k->rebase(oldBase, oldBase + oldLength, newBase, arena);
    if (!copy)
        return;
    // The slot changes only after the descendants are rebased; the old buffer is not freed, since
    // this Tok did not own it.
    textSlot() = copy;
    length = oldLength;
    // Text in an arena is borrowed from it, as parsed text is from a file's bytes.
    ownsText = arena == nullptr;
}

// Points a borrowed descendant at the parent's new copy. Text borrowed from elsewhere (a value the
// program put into a parsed tree) is copied instead, so that nothing is left pointing into the old
// buffer.
void Tok::rebase(const char* oldBase, const char* oldEnd, const char* newBase, TextArena* arena)
{
    if (!ownsText) {
        const char*& t = textSlot();
        // References, booleans and nulls hold their value in intValue or kind, so their borrowed
        // text is dropped rather than copied; empty text is dropped as well.
        if (kind == TokRef || kind == TokBoolean || kind == TokNull || !t || length <= 0) {
            t = nullptr;
            length = 0;
        } else if (oldBase && t >= oldBase && t + length <= oldEnd) {
            t = newBase + (t - oldBase);
        } else if (arena) {
            // Arena text stays borrowed: ownsText remains false, and nothing old is freed because
            // it was not owned.
            t = arena->copy(textView());
        } else {
            setText(textView());
        }
    }
    // Children are walked even under owned text, and against the outermost range, since their text
    // may still lie in the outermost buffer.
    for (int i = 0; i < count(); ++i)
        if (Tok* v = item(i))
            v->rebase(oldBase, oldEnd, newBase, arena);
    for (int i = 0; i < keyCount(); ++i)
        if (Tok* k = key(i))
            k->rebase(oldBase, oldEnd, newBase, arena);
}

void Tok::collectRefNumbers(Vector<int>& out) const
{
    if (kind == TokRef || kind == TokNumber) {
        out.push(intValue);
        return;
    }
    // Only direct items are scanned, so references inside nested arrays or dictionaries are not
    // collected.
    for (int i = 0; i < count(); ++i) {
        const Tok* v = item(i);
        if (v && v->kind == TokRef)
            out.push(v->intValue);
    }
}

void Tok::push(TokPtr v)
{
    // On a dictionary the keyed lists already exist and makeLists returns, so push appends a
    // value. On a Tok without lists it makes unkeyed ones with capacity 5.
    makeLists(false, 5);
    lists_->values.push(v.get());
    v.release();
}

void Tok::pushFront(TokPtr v)
{
    makeLists(false, 5);
    lists_->values.insertAt(0, v.get());
    v.release();
}

void Tok::pushKey(TokPtr k)
{
    // An array's lists become keyed here and keep their values; keys and values must then be
    // pushed in pairs to stay at matching indexes.
    makeLists(true, 5);
    keys()->push(k.get());
    k.release();
}

void Tok::setItem(int i, TokPtr v)
{
    if (i < 0)
        return;
    makeLists(false, 5);
    // The old item is read before it is overwritten and deleted only after the slot holds the new
    // one.
    Tok* old = lists_->values.get(i);
    lists_->values.set(i, v.release());
    delete old;
}

TokPtr Tok::removeAt(int i)
{
    if (!hasLists_ || i < 0 || i >= lists_->values.count())
        return nullptr;
    // Ownership of the item passes to the caller.
    TokPtr v(lists_->values[i]);
    lists_->values.removeAt(i);
    return v;
}

int Tok::findKey(std::string_view keyWithSlash) const noexcept
{
    const TokVector* keyList = keys();
    if (!keyList)
        return -1;
    // The search is linear and takes the lowest index first. A parsed dictionary is stored last to
    // first, so a key that appears twice resolves to its last occurrence in the file.
    for (int i = 0; i < keyList->count(); ++i) {
        const Tok* k = (*keyList)[i];
        if (k && k->kind == TokName && k->equals(keyWithSlash))
            return i;
    }
    return -1;
}

Tok* Tok::get(std::string_view keyWithSlash) const noexcept
{
    const int i = findKey(keyWithSlash);
    return i < 0 ? nullptr : item(i);
}

void Tok::add(std::string_view keyWithSlash, TokPtr value)
{
    auto k = newName(keyWithSlash);
    // The key takes the dictionary's object number. There is no duplicate check: adding a key
    // already present appends a second pair, and findKey still returns the lower index.
    k->objectNumber = objectNumber;
    // The key goes first: pushKey makes or converts the keyed lists, and push then appends the
    // value at the same index.
    pushKey(std::move(k));
    push(std::move(value));
}

void Tok::addName(std::string_view keyWithSlash, std::string_view nameWithSlash)
{
    add(keyWithSlash, newName(nameWithSlash));
}

void Tok::addInteger(std::string_view keyWithSlash, int v)
{
    add(keyWithSlash, newInteger(v));
}

void Tok::addRef(std::string_view keyWithSlash, int n)
{
    add(keyWithSlash, newRef(n));
}

void Tok::setRect(std::string_view keyWithSlash, double a, double b, double c, double d)
{
    const double v[4] = {a, b, c, d};
    if (Tok* rect = get(keyWithSlash)) {
        // Anything else under the key, a non-array included, throws rather than being replaced.
        if (rect->kind != TokArray || rect->count() != 4 || !rect->item(0) || !rect->item(1) || !rect->item(2) ||
            !rect->item(3))
            throw Ex(kSrc, __LINE__, "invalid array size");
        for (int i = 0; i < 4; ++i)
            rect->item(i)->setReal(v[i]);
        return;
    }
    // A new rectangle takes the dictionary's object number, and its reals use newReal's three
    // decimals; an existing rectangle is rewritten in setReal's format instead.
    auto rect = std::make_unique<Tok>(TokArray, int(objectNumber));
    for (double x : v)
        rect->push(newReal(x));
    add(keyWithSlash, std::move(rect));
}
