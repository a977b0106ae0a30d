// PdfObjects: a document's indirect objects, indexed by object number (entry 0 is never used). The
// table owns its objects. Edits go through it so that each object's reference lists and modified
// flag stay right.
#pragma once

#include "base/vector.h"
#include "pdflib/model/limits.h"
#include "pdflib/model/pdfobject.h"

#include <memory>
#include <string>
#include <string_view>

class PdfObjects : public Vector<PdfObject*> {
public:
    explicit PdfObjects(InputLimits limits = {}) noexcept
        : Vector<PdfObject*>(200)
        , limits_(limits)
    {
    }
    ~PdfObjects();

    const InputLimits& limits() const noexcept { return limits_; }

    // Deletes every object; count becomes 0.
    void clear() noexcept;

    // Stores object n, taking ownership. Throws Ex when n is not positive or above the object-number
    // limit. An object already stored under n is replaced: its referrers keep their references to n,
    // and the objects it referred to forget it.
    PdfObject* put(int n, std::unique_ptr<PdfObject> object);

    Tok* getValue(int n) const noexcept;
    // The value of the object that `key` of object n refers to; null when anything is missing.
    Tok* getRefValue(int n, std::string_view key) const noexcept;
    int getRefNumber(int n, std::string_view key) const noexcept;
    // The text of a name value (with its "/"), empty when missing or not a name. Throws when object n
    // is missing.
    std::u16string getTextString(int n, std::string_view key) const;

    void setValue(PdfObject* object, Tok* dictionary, std::string_view key, TokPtr value);
    // Gives `object` (stored in this table) a new value as a whole: the objects the old value
    // referred to forget it, the references of the new one are listed and registered, and the old
    // value is freed. Its own referrers keep referring to it.
    void replaceValue(PdfObject* object, TokPtr value);
    void setKey(int n, std::string_view key, TokPtr value);
    void setRef(PdfObject* object, Tok* dictionary, std::string_view key, int m);
    bool removeKey(PdfObject* object, Tok* dictionary, std::string_view key);
    void removeKeyOf(int n, std::string_view key);
    void removeAt(PdfObject* object, Tok* dictionary, int i);
    // Removes the root value `t` (or a reference) from object n's referrers.
    void forgetReferences(int n, const Tok* t);
    // Registers object n with every object it refers to.
    void updateReferrers(int n);
    void addReference(int n, Tok* reference);
    // Appends a reference to m to the array under `key` of object n (see the implementation for how a
    // missing key, a single reference or a referenced array object is handled).
    void appendRefToArray(int n, std::string_view key, int m);
    // The numbers of the array under `key` (directly or through a reference), appended to `out`;
    // false when there is no such array.
    bool readNumberArray(const Tok* dictionary, std::string_view key, Vector<double>& out) const;
    void incrementCount(int n);
    void decrementCount(int n);
    void setPageModeUseAttachments(int n);

    // Cuts an object out of the document: the references to it leave its referrers, it leaves the
    // referrer lists of what it refers to, and it is deleted.
    void unlinkObject(PdfObject* object);
    // Recomputes both reference lists of every object.
    void rebuildReferences();
    // Empties every referrer list and registers every object with what it refers to, in one pass
    // over the references (what updateReferrers does object by object, without its search for
    // duplicates).
    void registerAllReferrers();
    // registerAllReferrers for the objects numbered `start` and above alone, for objects just added
    // to a large table: none of them may be listed as a referrer yet.
    void registerReferrersFrom(int start);
    // Takes object n out of the referrer lists of everything it refers to now, before an edit that
    // may drop some of those references; updateReferrers(n) lists it again afterwards.
    void forgetReferrersOf(int n) noexcept;
    void renumberFrom(int start) noexcept;
    // Gives every number below count an object (placeholders: the integer 0), so that every number
    // can be written.
    void fillHoles();
    // The number a new object takes: the table's count (1 for an empty table).
    int nextNumber() const noexcept { return count() > 0 ? count() : 1; }
    // A new empty dictionary object numbered nextNumber(), marked modified.
    PdfObject* newObject();

private:
    void changeCount(int n, int delta);
    void forgetReferrer(PdfObject* target, const Tok* root) noexcept;

    InputLimits limits_;
};

// A document's catalog numbers: the catalog, its /Pages (required) and /Outlines (when a reference).
struct CatalogRefs {
    int catalog = 0;
    int pages = 0;
    int outlines = 0;
    static CatalogRefs fromCatalog(int n, const Tok* catalog);
};

// True when a field type text differs from "/Sig".
bool notSigFieldType(std::u16string_view fieldType) noexcept;
