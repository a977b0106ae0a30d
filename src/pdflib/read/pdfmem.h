// PdfMem: the in-memory PDF document. Built empty (a catalog and an empty page tree) or from the
// bytes of a whole file, which the caller keeps alive for the document's life (parsed values borrow
// their text from them). Loading reads every cross-reference section, loads every object, finds the
// catalog and walks the page tree. The reader is tolerant: a wrong offset sends it searching for the
// object, a broken cross-reference chain sends it scanning back from the end of the file, and a
// failing object is skipped rather than failing the document.
#pragma once

#include "base/instream.h"
#include "base/vector.h"
#include "pdflib/model/limits.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/model/rwlock.h"
#include "pdflib/model/xreftable.h"
#include "pdflib/parse/opcodes.h"
#include "pdflib/parse/tokparser.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class PdfMem {
public:
    // An empty document: object 1 the catalog, object 2 an empty page tree.
    explicit PdfMem(InputLimits limits = {});
    // Loads a document from `bytes`. `status` (may be null) is set to 2 when no cross-reference
    // entry can be found and no "%PDF-" header lies in the first 1,024 bytes. Failures that reach the
    // caller are Ex.
    PdfMem(const char* bytes, int length, int* status, InputLimits limits = {});
    ~PdfMem();
    PdfMem(const PdfMem&) = delete;
    PdfMem& operator=(const PdfMem&) = delete;

    // Loads every object, then the catalog and the page list.
    void loadAllObjects();
    // The object of number n, loading it on first use; null for a free or unknown entry. Throws Ex
    // for a number outside the cross-reference table.
    PdfObject* getObject(int n);
    // Takes over every object of `table` in its numbering (the table is left empty).
    void adoptObjects(PdfObjects& table);
    // Appends the pages below node n to the page list (depth first).
    bool loadPageTree(int n);

    // The catalog numbers of a catalog dictionary: the catalog, its /Pages, its /Outlines.
    void setCatalog(int n, const Tok* catalogDictionary);
    // A signature field of the catalog's /AcroForm has a signature value with a byte range.
    bool isSigned();
    PdfObject* newObject() { return objects.newObject(); }

    const InputLimits& limits() const noexcept { return limits_; }
    // What loading passed over (bad objects, broken sections), newest last; at most 100 entries,
    // repeats collapsed.
    const std::vector<std::string>& warnings() const noexcept { return warnings_; }
    // The cross-reference data had to be found by scanning back from the end of the file.
    bool xrefRecovered() const noexcept { return xrefRecovered_; }

    // The first 100 bytes hold "created by Ravenquill".
    bool madeByUs = false;
    double version = 1.3;
    XrefTable xref;
    // Offset of the newest cross-reference section; 0 when none was found.
    int startxrefOffset = 0;
    int catalog = 0;
    int pages = 0;
    int outlines = 0;
    int info = 0;
    int encrypt = 0;
    // The document's signature dictionary, set by signature placement.
    int signature = 0;
    // The two strings of the trailer's /ID, decoded; empty when absent.
    std::string id0;
    std::string id1;
    bool hasId = false;
    PdfObjects objects;
    // The pages in document order; the objects stay owned by the table.
    Vector<PageDict*> pageList{200};
    std::unique_ptr<PdfCrypt> security;
    // The handler did not accept the empty user password: no object was loaded.
    bool passwordFailed = false;
    // The object table was adopted in its final numbering.
    bool numbered = false;
    CRWCriticalSection lock;

private:
    void resetFields();
    void warn(std::string text);
    void readHeaderVersion();
    void loadAllXrefTables();
    int findStartXref();
    int recoverXref(int limit);
    void loadXrefSection(int offset);
    int loadOneSection(int offset, bool& classic);
    void readXrefTable(std::vector<int>& freed);
    void readXrefStream(StreamDict& stream);
    void readTrailerFields(const Tok& dictionary);
    void createSecurityHandler();
    void loadCatalogAndPages();
    void completePage(PageDict& page);

    PdfObject* loadObject(int n);
    PdfObject* loadObjectStream(int n);
    int scanForwardForObj(int offset, int n);
    int scanBackForObj(int offset, int n);
    int scanForExactObj(int n);
    void buildHeaderIndex();
    PdfObject* readObjectAt(int n, bool lengthTrusted);
    int fileLength() const noexcept { return fileView_ ? fileView_->length() : 0; }
    void restoreInput();
    std::unique_ptr<PdfObject> makeObject(int n, TokPtr value, std::unique_ptr<TokVector> references);

    InputLimits limits_;
    const char* bytes_ = nullptr;
    int length_ = 0;
    std::unique_ptr<InStream> input_;
    std::unique_ptr<InStream> fileView_;
    OpCodes opCodes_;
    TokParser parser_;
    // Sections already read, by offset: a /Prev or /XRefStm loop ends at the first repeat.
    std::unordered_set<int> sectionsRead_;
    int sectionNesting_ = 0;
    // Objects being loaded right now: a /Length or an object-stream container that leads back to one
    // of them is a loop.
    std::vector<int> loading_;
    // Every object header of the file ("n g obj"), found in one pass the first time an object is not
    // where the table says: the three searches for misplaced objects then cost a lookup each, so a
    // file whose every offset is wrong still loads in time proportional to its size.
    struct ObjectHeader {
        int keyword; // offset of "obj"
        int start;   // offset of the object number
        int number;
    };
    std::vector<ObjectHeader> headers_;
    std::unordered_map<int, int> exactHeaders_; // n -> start of the last "n 0 obj"
    bool headersIndexed_ = false;
    // Object streams whose objects were stored already.
    std::unordered_set<int> objectStreamsDone_;
    std::vector<std::string> warnings_;
    bool xrefRecovered_ = false;
};
