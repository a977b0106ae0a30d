// Making a loaded page self-contained: the attributes it inherits from its ancestors are copied into
// its own dictionary, and its size and origin are read from its boxes.
#include "pdflib/model/pdfobjects.h"

#include "base/ex.h"

#include <cmath>
#include <unordered_set>

namespace {

constexpr const char* kSrc = "pagedict";

bool notInherited(const Tok* key)
{
    static const char* const skipped[] = {"/Parent", "/Count", "/B", "/StructParents", "/PieceInfo", "/Kids"};
    for (const char* s : skipped)
        if (key->equals(s))
            return true;
    return false;
}

bool hasReference(const Tok* t)
{
    if (t->kind == TokRef)
        return true;
    for (int i = 0; i < t->count(); ++i)
        if (t->item(i) && hasReference(t->item(i)))
            return true;
    return false;
}

} // namespace

bool PdfObjects::readNumberArray(const Tok* dictionary, std::string_view key, Vector<double>& out) const
{
    const Tok* v = dictionary ? dictionary->get(key) : nullptr;
    if (v && v->kind == TokRef)
        v = getValue(v->intValue);
    if (!v || v->kind != TokArray)
        return false;
    for (int i = 0; i < v->count(); ++i) {
        const Tok* item = v->item(i);
        out.push(item ? item->getReal() : 0.0);
    }
    return true;
}

// Every key of every ancestor is inherited, not only the ones ISO 32000-1 7.7.3.4 calls inheritable;
// the nearest ancestor is visited first and keys the page has are never replaced, so the nearest
// definition wins.
void PageDict::addInheritedPageAttributes()
{
    if (!value || value->kind != TokDict)
        return;
    std::unordered_set<const Tok*> visited{value.get()};
    const Tok* current = value.get();
    for (;;) {
        const Tok* parent = current->get("/Parent");
        if (!parent || parent->kind == TokNull)
            return;
        if (parent->kind != TokRef)
            throw Ex(kSrc, __LINE__, "addInheritedPageAttributes - expecting obref");
        const Tok* ancestor = table ? table->getValue(parent->intValue) : nullptr;
        if (!ancestor)
            throw Ex(kSrc, __LINE__, "addInheritedPageAttributes - expecting parentDict");
        // A /Parent chain that comes back on itself ends the inheritance.
        if (!visited.insert(ancestor).second)
            return;
        for (int i = ancestor->keyCount() - 1; i >= 0; --i) {
            const Tok* key = ancestor->key(i);
            const Tok* inherited = ancestor->item(i);
            if (!key || !inherited || notInherited(key) || value->findKey(key->textView()) >= 0)
                continue;
            TokPtr copy = inherited->clone();
            if (inherited->kind == TokRef) {
                table->setValue(this, value.get(), key->textView(), std::move(copy));
            } else {
                // Copied references inside the value are the page's references too, so that cutting
                // out what they point to finds them.
                const bool refs = hasReference(copy.get());
                Tok* raw = copy.get();
                value->add(key->textView(), std::move(copy));
                raw->setObjectNumber(objectNumber);
                if (refs) {
                    if (!references)
                        references = std::make_unique<TokVector>();
                    references->collectReferences(raw);
                    table->updateReferrers(objectNumber);
                }
            }
        }
        if (ancestor->kind != TokDict)
            return;
        current = ancestor;
    }
}

namespace {

// Half away from zero, as the page cache has always rounded.
int roundHalfAway(double v)
{
    // Boxes of hostile files may hold any number; page sizes are far below these bounds.
    if (!(v > -1e9))
        v = -1e9;
    if (v > 1e9)
        v = 1e9;
    return static_cast<int>(std::lround(v));
}

} // namespace

void PageDict::readBoxes()
{
    Vector<double> box(10);
    if (table && table->readNumberArray(value.get(), "/MediaBox", box) && box.count() > 0) {
        if (box.count() < 4)
            throw Ex(kSrc, __LINE__, "expected valid MediaBox");
        setBox(box[0], box[1], box[2], box[3]);
    } else {
        width = 612;
        height = 792;
        left = bottom = 0;
    }
    Vector<double> crop(10);
    if (table && table->readNumberArray(value.get(), "/CropBox", crop) && crop.count() > 0) {
        if (crop.count() < 4)
            throw Ex(kSrc, __LINE__, "expected valid CropBox");
        setBox(crop[0], crop[1], crop[2], crop[3]);
    }
}

void PageDict::setBox(double x1, double y1, double x2, double y2)
{
    width = roundHalfAway(std::fabs(x2 - x1));
    height = roundHalfAway(std::fabs(y2 - y1));
    leftReal = std::fmin(x1, x2);
    bottomReal = std::fmin(y1, y2);
    left = roundHalfAway(leftReal);
    bottom = roundHalfAway(bottomReal);
}
