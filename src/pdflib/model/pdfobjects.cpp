/*
 * Holds a document's indirect objects in a vector indexed by object number, owning each PdfObject
 * through a raw pointer that clear, put and unlinkObject delete. The editing methods keep two
 * lists consistent: each object's references list, of the reference Toks in its value, and each
 * target's referencedBy list, of the root values of the objects referring to it. setValue,
 * removeAt, replaceValue and put release references from these lists before the values holding
 * them are freed, and new references are registered through updateReferrers, which also stamps a
 * container root with its object number. rebuildReferences recomputes both lists from the values
 * for the whole table.
 */
#include "pdflib/model/pdfobjects.h"

#include "base/ex.h"
#include "base/text.h"

#include <utility>

namespace {

constexpr const char* kSrc = "pdfobjects";

bool isContainer(const Tok* t) noexcept
{
    return t && (t->kind == TokDict || t->kind == TokArray);
}

// Does the object still hold a reference to n among its references?
bool refersTo(const PdfObject* object, int n) noexcept
{
    // Used after a removal to tell whether another reference to n is still left in the object.
    if (!object->references)
        return false;
    for (const Tok* r : *object->references)
        if (r && r->kind == TokRef && r->intValue == n)
            return true;
    return false;
}

} // namespace

PdfObjects::~PdfObjects()
{
    clear();
}

void PdfObjects::clear() noexcept
{
    // The table owns its objects through raw pointers; empty slots are null, and deleting null
    // does nothing.
    for (PdfObject* o : *this)
        delete o;
    Vector<PdfObject*>::clear();
}

PdfObject* PdfObjects::put(int n, std::unique_ptr<PdfObject> object)
{
    if (!object)
        throw ProgramError(kSrc, __LINE__, "no object to store");
    // put accepts only numbers from 1 to limits_.maxObjectNumber.
    if (n <= 0 || n > limits_.maxObjectNumber)
        throw Ex(kSrc, __LINE__,
                 formatString("object number %d out of range (limit %d)", n, limits_.maxObjectNumber));
    PdfObject* old = get(n);
    // The objects the old one refers to forget its root before it is freed, so their referrer
    // lists hold no dangling pointer. Its referrers carry over to the new object unless that
    // brings its own, since they still point to number n.
    if (old && old != object.get()) {
        if (old->references)
            for (Tok* r : *old->references)
                if (r && r->kind == TokRef)
                    if (PdfObject* target = get(r->intValue); target && target != old)
                        forgetReferrer(target, old->value.get());
        if (object->referencedBy.empty())
            object->referencedBy = std::move(old->referencedBy);
        delete old;
    }
    // The number is forced to the slot, whatever the object was built with.
    object->objectNumber = n;
    PdfObject* raw = object.release();
    set(n, raw);
    return raw;
}

Tok* PdfObjects::getValue(int n) const noexcept
{
    const PdfObject* o = get(n);
    return o ? o->value.get() : nullptr;
}

// Example: on << /Pages 3 0 R >>, getRefValue(1, "/Pages") gives object 3's value; a missing key,
// a direct value or a missing object 3 gives null.
Tok* PdfObjects::getRefValue(int n, std::string_view key) const noexcept
{
    const int m = getRefNumber(n, key);
    return m > 0 ? getValue(m) : nullptr;
}

int PdfObjects::getRefNumber(int n, std::string_view key) const noexcept
{
    const Tok* v = getValue(n);
    const Tok* r = v ? v->get(key) : nullptr;
    return r && r->kind == TokRef ? r->intValue : 0;
}

std::u16string PdfObjects::getTextString(int n, std::string_view key) const
{
    const Tok* v = getValue(n);
    if (!v)
        throw Ex(kSrc, __LINE__, "invalid ob num");
    const Tok* name = v->get(key);
    // Only a name is read: a string under the key yields empty, as an absent key does, while a
    // missing object throws.
    if (!name || name->kind != TokName)
        return {};
    return toWide(name->textView());
}

bool notSigFieldType(std::u16string_view fieldType) noexcept
{
    return fieldType != u"/Sig";
}

void PdfObjects::setValue(PdfObject* object, Tok* dictionary, std::string_view key, TokPtr value)
{
    if (!object)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    object->modified = true;
    // The old entry under key goes first, taking its references out of both lists, so the key
    // appears once and no reference to a freed value lingers; the dictionary must be a dictionary
    // or this throws.
    removeKey(object, dictionary, key);
    value->setObjectNumber(object->objectNumber);
    Tok* v = value.get();
    dictionary->add(key, std::move(value));
    // The entry just added is the last one, so keyCount() - 1 finds its key.
    dictionary->key(dictionary->keyCount() - 1)->objectNumber = object->objectNumber;
    if (!object->references)
        object->references = std::make_unique<TokVector>();
    // Only the new value's references are appended; updateReferrers then registers the root with
    // every target in the list, and addReferrer ignores those already listed.
    object->references->collectReferences(v);
    updateReferrers(object->objectNumber);
}

void PdfObjects::replaceValue(PdfObject* object, TokPtr value)
{
    // The object must be the one stored under its number, so a detached or replaced object is
    // refused.
    if (!object || get(object->objectNumber) != object)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    if (!value)
        throw ProgramError(kSrc, __LINE__, "no value to store");
    const int n = object->objectNumber;
    // The lists are made before anything changes, so that a failure leaves the object as it was.
    auto references = std::make_unique<TokVector>();
    references->collectReferences(value.get());
    // The targets list the old root value: it leaves their lists before it is freed.
    forgetReferrersOf(n);
    value->setObjectNumber(n);
    // The old value is freed only when the function ends, after no list points into it any more.
    TokPtr old = std::exchange(object->value, std::move(value));
    // An object without references keeps a null list, as rebuildReferences leaves it too.
    if (references->empty())
        references.reset();
    object->references = std::move(references);
    object->modified = true;
    updateReferrers(n);
}

void PdfObjects::setKey(int n, std::string_view key, TokPtr value)
{
    PdfObject* o = get(n);
    if (!o)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    setValue(o, o->value.get(), key, std::move(value));
}

void PdfObjects::setRef(PdfObject* object, Tok* dictionary, std::string_view key, int m)
{
    if (!object)
        throw Ex(kSrc, __LINE__, "Invalid object number");
    setValue(object, dictionary, key, Tok::newRef(m));
}

bool PdfObjects::removeKey(PdfObject* object, Tok* dictionary, std::string_view key)
{
    if (!dictionary || dictionary->kind != TokDict)
        throw Ex(kSrc, __LINE__, "Cant remove value from non dictionary");
    const int i = dictionary->findKey(key);
    if (i < 0)
        return false;
    removeAt(object, dictionary, i);
    return true;
}

void PdfObjects::removeKeyOf(int n, std::string_view key)
{
    PdfObject* o = get(n);
    if (!o)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    removeKey(o, o->value.get(), key);
}

void PdfObjects::removeAt(PdfObject* object, Tok* dictionary, int i)
{
    if (!dictionary || dictionary->kind != TokDict)
        throw Ex(kSrc, __LINE__, "Cant remove value from non dictionary");
    // An index outside the dictionary is ignored rather than thrown.
    if (i < 0 || i >= dictionary->count())
        return;
    object->modified = true;
    TokPtr value = dictionary->removeAt(i);
    TokPtr key;
    if (dictionary->keys() && i < dictionary->keys()->count()) {
        // Key and value stay alive in TokPtrs until the function ends, because moved points into
        // the removed value during the loop below.
        key.reset((*dictionary->keys())[i]);
        dictionary->keys()->removeAt(i);
    }
    // The references the value held leave this object's list; an object this one no longer refers to
    // at all forgets it as a referrer.
    TokVector moved;
    if (object->references)
        object->references->moveReferencesTo(value.get(), moved);
    // Example: an object holding 7 0 R twice loses one; refersTo still finds the other, so object
    // 7 keeps this object as a referrer.
    for (const Tok* r : moved)
        if (PdfObject* target = get(r->intValue); target && !refersTo(object, r->intValue))
            forgetReferrer(target, object->value.get());
}

void PdfObjects::forgetReferrer(PdfObject* target, const Tok* root) noexcept
{
    if (!root)
        return;
    // First by pointer; failing that, by intValue, so a root replaced under the same object number
    // is still found. Only one entry goes, matching addReferrer's one entry per referring object.
    if (!target->referencedBy.removeExact(root) && root->intValue > 0)
        for (int i = 0; i < target->referencedBy.count(); ++i)
            if (target->referencedBy[i]->intValue == root->intValue) {
                target->referencedBy.removeAt(i);
                return;
            }
}

void PdfObjects::forgetReferences(int n, const Tok* t)
{
    if (!t || (t->kind != TokRef && t->kind != TokDict))
        return;
    PdfObject* o = get(n);
    if (!o)
        throw Ex(kSrc, __LINE__, "invalid obNum");
    o->referencedBy.removeReferences(t);
}

void PdfObjects::updateReferrers(int n)
{
    PdfObject* o = get(n);
    if (!o || !o->value)
        return;
    Tok* root = o->value.get();
    // Only a container's intValue is free to carry its object's number; a scalar root keeps its value.
    if (!isContainer(root))
        return;
    // Stamping the root with n lets each target's entry be traced back to its owner, as
    // unlinkObject does.
    root->intValue = n;
    if (!o->references)
        return;
    // A reference to a missing object is skipped: it must not keep the references after it from
    // being registered.
    for (Tok* r : *o->references) {
        if (!r || r->kind != TokRef)
            continue;
        if (PdfObject* target = get(r->intValue)) {
            target->addReferrer(root);
            r->oldNumber = 0;
        }
    }
}

void PdfObjects::forgetReferrersOf(int n) noexcept
{
    PdfObject* o = get(n);
    if (!o || !o->value || !o->references)
        return;
    for (Tok* r : *o->references)
        if (r && r->kind == TokRef)
            if (PdfObject* target = get(r->intValue); target && target != o)
                forgetReferrer(target, o->value.get());
}

// The reference Tok must already sit inside the object's value, since the list only points at it.
void PdfObjects::addReference(int n, Tok* reference)
{
    PdfObject* o = get(n);
    if (!o)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    if (!o->references)
        o->references = std::make_unique<TokVector>();
    o->references->push(reference);
    updateReferrers(n);
}

void PdfObjects::appendRefToArray(int n, std::string_view key, int m)
{
    PdfObject* o = get(n);
    if (!o || !o->value)
        throw Ex(kSrc, __LINE__, "invalid obnum");
    // Three shapes are accepted: no entry, which becomes a one-element array, a direct array, or a
    // reference. A reference to an array object makes that object the one edited, references list
    // and modified flag included; any other reference, even to a missing object, is wrapped in
    // place, so /Kids 5 0 R with object 5 a dictionary becomes /Kids [5 0 R m 0 R].
    Tok* current = o->value->get(key);
    if (!current) {
        setValue(o, o->value.get(), key, Tok::arrayAddRef(nullptr, m));
        return;
    }
    PdfObject* updated = o;
    Tok* array = nullptr;
    if (current->kind == TokRef) {
        PdfObject* target = get(current->intValue);
        if (target && target->value && target->value->kind == TokArray) {
            updated = target;
            array = target->value.get();
        } else {
            // A single reference becomes the first element of a new array in its place.
            const int i = o->value->findKey(key);
            // The reference Tok moves into the new array unchanged, so the references list still
            // points at it; inserting at i keeps the value beside its key.
            TokPtr single = o->value->removeAt(i);
            auto wrapped = std::make_unique<Tok>(TokArray, o->objectNumber);
            wrapped->push(std::move(single));
            array = wrapped.get();
            o->value->values()->insertAt(i, wrapped.release());
        }
    } else if (current->kind == TokArray) {
        array = current;
    } else {
        throw Ex(kSrc, __LINE__, "expecting array");
    }
    auto element = Tok::newRef(m);
    // The element carries the number of the object whose value holds it.
    element->objectNumber = updated->objectNumber;
    Tok* raw = element.get();
    array->push(std::move(element));
    if (!updated->references)
        updated->references = std::make_unique<TokVector>();
    updated->references->push(raw);
    updateReferrers(updated->objectNumber);
    updated->modified = true;
}

void PdfObjects::changeCount(int n, int delta)
{
    PdfObject* o = get(n);
    if (!o || !o->value)
        throw Ex(kSrc, __LINE__, "invalid ob num");
    Tok* count = o->value->get("/Count");
    if (!count) {
        // A missing /Count starts at 1 for an increment and at 0 for a decrement, never at -1.
        o->value->addInteger("/Count", delta > 0 ? 1 : 0);
    } else {
        if (count->kind != TokNumber)
            throw Ex(kSrc, __LINE__, "expecting number");
        count->setInteger(count->intValue + delta);
    }
    o->modified = true;
}

void PdfObjects::incrementCount(int n)
{
    changeCount(n, +1);
}

void PdfObjects::decrementCount(int n)
{
    changeCount(n, -1);
}

void PdfObjects::setPageModeUseAttachments(int n)
{
    PdfObject* o = get(n);
    if (!o || !o->value)
        throw Ex(kSrc, __LINE__, "invalid ob num");
    // Through setValue: an old /PageMode that is a reference leaves the object's reference list with
    // it, rather than staying there as a pointer to a freed value.
    setValue(o, o->value.get(), "/PageMode", Tok::newName("/UseAttachments"));
}

void PdfObjects::unlinkObject(PdfObject* object)
{
    if (!object)
        return;
    const int n = object->objectNumber;

    // Every referrer gives up its references to the object. A referrer that no longer exists holds
    // nothing to give up.
    if (!object->referencedBy.empty()) {
        // A probe reference to n matches, through removeItem, each reference to n in a referrer's
        // value.
        Tok probe(TokRef);
        probe.intValue = n;
        for (const Tok* root : object->referencedBy) {
            // The owner is the root's objectNumber, or else the number updateReferrers stamped
            // into its intValue.
            const int owner = root->objectNumber > 0 ? root->objectNumber : root->intValue;
            PdfObject* referrer = get(owner);
            if (!referrer || referrer == object)
                continue;
            // removeItem takes one match per call, so the loop repeats until the referrer holds no
            // reference to n; each removed item is freed at once.
            while (TokPtr removed = referrer->removeItem(&probe)) {
            }
        }
    }

    // The objects it refers to forget it. A reference to a missing object is simply dropped.
    if (object->references)
        for (const Tok* r : *object->references)
            if (PdfObject* target = get(r->intValue); target && target != object)
                forgetReferrer(target, object->value.get());

    // The slot is cleared only if it still holds this object, so a successor already stored under
    // n keeps its slot.
    if (get(n) == object)
        set(n, nullptr);
    delete object;
}

void PdfObjects::rebuildReferences()
{
    // Slot 0 is skipped: object numbers start at 1.
    for (int n = 1; n < count(); ++n) {
        PdfObject* o = get(n);
        if (!o || !o->value)
            continue;
        // An existing list is cleared and reused; a new one is made only when the value has items
        // that could hold references.
        if (o->references)
            o->references->truncate(0);
        if (o->value->count() > 0 && !o->references)
            o->references = std::make_unique<TokVector>();
        if (!o->references)
            continue;
        o->references->collectReferences(o->value.get());
        // An object without references keeps no list, as the parser leaves it.
        if (o->references->empty()) {
            o->references.reset();
            continue;
        }
        // Each reference is stamped with the number of the object that holds it.
        for (Tok* r : *o->references)
            r->objectNumber = n;
    }
    registerAllReferrers();
}

void PdfObjects::registerAllReferrers()
{
    // Every referrer list is emptied first, which registerReferrersFrom relies on for its
    // last-entry check.
    for (PdfObject* o : *this)
        if (o)
            o->referencedBy.truncate(0);
    registerReferrersFrom(1);
}

void PdfObjects::registerReferrersFrom(int start)
{
    // Owners are visited in ascending order, and none of them is listed yet, so a referrer already
    // listed by a target can only be that target's last entry: no list needs searching.
    for (int n = start > 0 ? start : 1; n < count(); ++n) {
        PdfObject* o = get(n);
        // A scalar value or an absent references list gives nothing to register.
        if (!o || !o->value || !isContainer(o->value.get()) || !o->references)
            continue;
        Tok* root = o->value.get();
        root->intValue = n;
        for (Tok* r : *o->references) {
            if (!r || r->kind != TokRef)
                continue;
            PdfObject* target = get(r->intValue);
            if (!target)
                continue;
            r->oldNumber = 0;
            // Example: object 3 referring to 7 twice pushes its root onto 7's list once, since the
            // second time it is already the top.
            if (target->referencedBy.top() != root)
                target->referencedBy.push(root);
        }
    }
}

void PdfObjects::renumberFrom(int start) noexcept
{
    // Each object gets the number of its slot; only /Type /Page dictionaries also have
    // setObjectNumber applied to their value.
    for (int n = start > 0 ? start : 1; n < count(); ++n) {
        PdfObject* o = get(n);
        if (!o)
            continue;
        o->objectNumber = n;
        const Tok* type = o->isDictionary() ? o->value->get("/Type") : nullptr;
        if (type && type->isName("/Page"))
            o->value->setObjectNumber(n);
    }
}

void PdfObjects::fillHoles()
{
    for (int n = 1; n < count(); ++n) {
        if (get(n))
            continue;
        // A hole becomes an integer 0 marked modified, so every number below count() has an object
        // for a save to write.
        auto placeholder = std::make_unique<PdfObject>(n, Tok::newInteger(0));
        placeholder->modified = true;
        set(n, placeholder.release());
    }
    renumberFrom(1);
}

PdfObject* PdfObjects::newObject()
{
    const int n = nextNumber();
    auto o = std::make_unique<PdfObject>(n, std::make_unique<Tok>(TokDict, n));
    o->modified = true;
    // put checks the number against the limit and stores the new empty dictionary under it.
    return put(n, std::move(o));
}

CatalogRefs CatalogRefs::fromCatalog(int n, const Tok* catalog)
{
    // /Pages is required and must be a reference; /Outlines is optional and read only when it is a
    // reference.
    const Tok* pages = catalog ? catalog->get("/Pages") : nullptr;
    if (!pages || pages->kind != TokRef)
        throw Ex("pdfmem", __LINE__, "Pages in Catalog not found");
    CatalogRefs refs;
    refs.catalog = n;
    refs.pages = pages->intValue;
    const Tok* outlines = catalog->get("/Outlines");
    if (outlines && outlines->kind == TokRef)
        refs.outlines = outlines->intValue;
    return refs;
}
