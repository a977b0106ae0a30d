#include "pdflib/model/renumberer.h"

#include "base/ex.h"
#include "base/text.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

namespace {

constexpr const char* kSrc = "pdfwriter";

// Marks the changed references of [first, last), sorted by address, that lie in `tree` (object
// `owner` of the target) as the copy left them. Addresses are only compared: a reference may be gone,
// and its memory may hold another Tok now; one that holds what the copy put there (the same new
// number, or null) is given back its old number all the same, since it means what the copy meant.
// Recursive, so that it needs no memory (a rollback may follow a failure for want of it): values are
// nested no deeper than the parser allows.
template <class It>
void markHeld(const Tok* tree, int owner, It first, It last) noexcept
{
    if (!tree)
        return;
    const auto byAddress = [](const auto& changed, const Tok* t) {
        return std::less<const Tok*>()(changed.reference, t);
    };
    for (It at = std::lower_bound(first, last, tree, byAddress); at != last && at->reference == tree; ++at) {
        if (at->held)
            continue;
        if (at->nulled ? tree->kind == TokNull : tree->kind == TokRef && tree->intValue == at->newNumber) {
            at->held = 1;
            if (at->nulled)
                at->newNumber = owner;
        }
    }
    for (int i = 0; i < tree->count(); ++i)
        markHeld(tree->item(i), owner, first, last);
}

} // namespace

ObjectRenumberer::ObjectRenumberer(PdfObjects* source, PdfObjects* target)
    : source_(source)
    , target_(target ? target : new PdfObjects(source ? source->limits() : InputLimits{}))
    , ownsTarget_(target == nullptr)
{
}

ObjectRenumberer::~ObjectRenumberer()
{
    if (ownsTarget_)
        delete target_;
}

std::unique_ptr<PdfObjects> ObjectRenumberer::takeTarget() noexcept
{
    if (!ownsTarget_)
        return nullptr;
    ownsTarget_ = false;
    return std::unique_ptr<PdfObjects>(target_);
}

void ObjectRenumberer::reserve(int objects)
{
    if (objects <= 0)
        return;
    // Copies take every other number of the target.
    const long long slots = static_cast<long long>(target_->count()) + 2LL * objects + 1;
    if (slots < INT_MAX)
        target_->reserve(static_cast<int>(slots));
    if (static_cast<long long>(indexOffset) + objects + 1 < INT_MAX)
        map_.reserve(indexOffset + objects + 1);
    moves_.reserve(moves_.size() + static_cast<size_t>(objects));
}

int ObjectRenumberer::copyObject(int oldNumber, PdfObject* object)
{
    const int n = target_->count() > 0 ? target_->count() + 1 : 1;
    if (n > target_->limits().maxObjectNumber)
        throw Ex(kSrc, __LINE__,
                 formatString("too many objects (object number limit %d)", target_->limits().maxObjectNumber));
    // Everything that can fail comes first, while the object is still where it was.
    // Into another document's table: the source document, and the file bytes its values may still
    // point into, can go before the target does.
    if (!ownsTarget_ && object->value)
        object->value->ownText();
    if (!ownsTarget_ && object->kind == PdfObject::Stream)
        static_cast<StreamDict*>(object)->ownBytes();
    target_->set(n, nullptr);
    map_.set(oldNumber + indexOffset, mapped(oldNumber));
    if (moves_.size() == moves_.capacity())
        moves_.reserve(moves_.size() * 2 + 16);

    const bool fromSource = source_ && source_->get(oldNumber) == object;
    if (fromSource)
        source_->set(oldNumber, nullptr);
    object->modified = true;
    object->referencedBy.truncate(0);
    if (object->kind == PdfObject::Page)
        static_cast<PageDict*>(object)->table = target_;
    // Neither grows a list now, and n is within the limit: nothing below throws.
    target_->put(n, std::unique_ptr<PdfObject>(object));
    map_.set(oldNumber + indexOffset, n);
    moves_.push_back({oldNumber, n, fromSource ? 1u : 0u});
    return n;
}

void ObjectRenumberer::recordChange(Tok* reference, int newNumber)
{
    changed_.push_back({reference, reference->intValue, newNumber, newNumber == 0 ? 1u : 0u, 0u});
}

int ObjectRenumberer::resolve(int oldNumber, Vector<PdfObject*>& pending)
{
    if (const int n = mapped(oldNumber); n > 0)
        return n;
    PdfObject* object = source_ ? source_->get(oldNumber) : nullptr;
    if (!object)
        return 0;
    const int n = copyObject(oldNumber, object);
    pending.push(object);
    return n;
}

int ObjectRenumberer::map(int oldNumber)
{
    if (oldNumber < 0)
        throw Ex(kSrc, __LINE__, formatString("invalid PDF - object %d not found\n", oldNumber));
    Vector<PdfObject*> pending(200);
    const int first = resolve(oldNumber, pending);
    if (first == 0)
        throw Ex(kSrc, __LINE__, formatString("invalid PDF - object %d not found\n", oldNumber));

    // Depth first, as a recursive walk would number them: each frame is an object whose references
    // are being renumbered, with the index of the next one.
    Vector<int> nextIndex(200);
    if (pending.count() > 0)
        nextIndex.push(0);
    while (pending.count() > 0) {
        const int top = pending.count() - 1;
        PdfObject* object = pending[top];
        TokVector* refs = object->references.get();
        int& i = nextIndex[top];
        if (!refs || i >= refs->count()) {
            pending.truncate(top);
            nextIndex.truncate(top);
            continue;
        }
        Tok* r = (*refs)[i];
        if (!r || r->kind != TokRef || r->oldNumber != 0) {
            ++i;
            continue;
        }
        const int before = pending.count();
        const int n = resolve(r->intValue, pending);
        recordChange(r, n);
        if (n == 0) {
            // Nothing to refer to: the reference is written as null and leaves the list.
            r->kind = TokNull;
            r->intValue = 0;
            refs->removeAt(i);
            continue;
        }
        r->oldNumber = r->intValue;
        r->intValue = n;
        ++i;
        if (pending.count() > before)
            nextIndex.push(0);
    }
    return first;
}

int ObjectRenumberer::mapIfPresent(int oldNumber)
{
    if (oldNumber <= 0)
        return 0;
    if (mapped(oldNumber) > 0 || (source_ && source_->get(oldNumber)))
        return map(oldNumber);
    return 0;
}

void ObjectRenumberer::rollback() noexcept
{
    // What failed after the copy (loading the new table's catalog and pages, say) may have replaced
    // a value that held a reference, emptied reference lists, or cleared the references' marks: the
    // values of the objects that go back are walked, each once, for the references the copy changed.
    std::sort(changed_.begin(), changed_.end(), [](const ChangedRef& a, const ChangedRef& b) {
        return std::less<const Tok*>()(a.reference, b.reference);
    });
    for (const Move& move : moves_)
        if (PdfObject* object = move.fromSource ? target_->get(move.newNumber) : nullptr)
            markHeld(object->value.get(), move.newNumber, changed_.begin(), changed_.end());
    for (const ChangedRef& changed : changed_) {
        if (!changed.held)
            continue;
        Tok* reference = changed.reference;
        reference->kind = TokRef;
        reference->intValue = changed.oldNumber;
        reference->oldNumber = 0;
        if (!changed.nulled)
            continue;
        // A nulled reference had left its object's list; it joins it again. Without the memory for
        // that the list stays short, as the caller rebuilds the lists anyway.
        PdfObject* owner = target_->get(changed.newNumber);
        try {
            if (!owner->references)
                owner->references = std::make_unique<TokVector>();
            owner->references->push(reference);
        } catch (...) {
        }
    }
    changed_.clear();
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
        PdfObject* object = target_->get(it->newNumber);
        if (!object || !it->fromSource || !source_ || source_->get(it->oldNumber))
            continue;
        target_->set(it->newNumber, nullptr);
        source_->set(it->oldNumber, object);
        object->objectNumber = it->oldNumber;
        if (object->kind == PdfObject::Page)
            static_cast<PageDict*>(object)->table = source_;
    }
    moves_.clear();
    map_.clear();
}
