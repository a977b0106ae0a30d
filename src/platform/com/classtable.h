// The classes a server offers, by CLSID and ProgID. ProgIDs resolve through our HKCR first
// (ProgID -> CLSID, or ProgID -> CurVer -> versioned ProgID -> CLSID, as CLSIDFromProgID does),
// then through the table's own names, so an unregistered server still finds its own classes.
#pragma once

#include "platform/com/dispatch.h"

#include <functional>
#include <string>
#include <vector>

struct ClassInfo {
    std::u16string clsid;        // "{465D0402-3D79-4F34-B71D-855BA13E22CA}", upper case
    std::u16string progId;       // "Ravenhost.Pdf.1"
    std::u16string versionIndependentProgId; // "Ravenhost.Pdf"
    std::u16string description;  // "Pdf Class"
    // Null: the class is registered but this build cannot create it (E_NOTIMPL). The host calls it
    // on its bus thread, so it must not block.
    std::function<ObjectRef()> create;
};

class ClassTable {
public:
    void add(ClassInfo info);
    const std::vector<ClassInfo>& classes() const noexcept { return classes_; }

    // CLSID ("{...}", any case) or ProgID -> the class, null when unknown.
    const ClassInfo* find(std::u16string_view clsidOrProgId) const;

    // S_OK and a new object; CO_E_CLASSSTRING for an unknown ProgID, REGDB_E_CLASSNOTREG for a
    // CLSID (or a registered ProgID's CLSID) this table lacks, E_NOTIMPL for a class without a factory, E_OUTOFMEMORY/E_FAIL when
    // the factory throws.
    HRESULT createInstance(std::u16string_view clsidOrProgId, ObjectRef& object) const noexcept;

private:
    std::vector<ClassInfo> classes_;
};

// CLSIDFromProgID over our HKCR: the CLSID text, empty when the ProgID is not registered.
std::u16string clsidFromProgId(std::u16string_view progId);
