// PdfMem: the in-memory PDF document. Built empty (a catalog and an empty page tree) or from the
// bytes of a whole file, which the caller keeps alive for the document's life (parsed values borrow
// their text from them). Loading reads every cross-reference section, loads every object, finds the
// catalog and walks the page tree. The reader is tolerant: a wrong offset sends it searching for the
// object, a broken cross-reference chain sends it scanning back from the end of the file, and a
// failing object is skipped rather than failing the document.
#pragma once

#include "base/instream.h"
#include "base/vector.h"
#include "pdflib/filters/decode.h"
#include "pdflib/model/limits.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/model/rwlock.h"
#include "pdflib/model/textarena.h"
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
    // How long the bytes a document is loaded from live. Values parsed straight from bytes that
    // outlive the document keep pointing into them; otherwise each object copies its text on load.
    enum class Source { Transient, OutlivesDocument };
    // Loads a document from `bytes`. `status` (may be null) is set to 2 when no cross-reference
    // entry can be found and no "%PDF-" header lies in the first 1,024 bytes. Failures that reach the
    // caller are Ex.
    PdfMem(const char* bytes, int length, int* status, InputLimits limits = {}, Source source = Source::Transient);
    ~PdfMem();
    PdfMem(const PdfMem&) = delete;
    PdfMem& operator=(const PdfMem&) = delete;

    // Loads every object, then the catalog and the page list.
    void loadAllObjects();
    // The object of number n, loading it on first use; null for a free or unknown entry. Throws Ex
    // for a number outside the cross-reference table and for an object that cannot be loaded (one
    // whose object stream cannot be decoded, for instance), naming the reason.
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

    // Document lookups and page content edits (doclock.cpp, lookups.cpp, pagecontent.cpp,
    // decodedcache.cpp, compare.cpp).
    // Every named destination (a /Dest, or the /D of a GoTo action, at any depth) is replaced by the
    // explicit destination it names: through the catalog's /Dests dictionary for a name, through the
    // /Dests name tree of the catalog's /Names for a string. A name that leads nowhere throws Ex, or
    // with `dropUnresolved` is dropped (the /Dest, or the whole /A).
    void lookupNamedDest(bool dropUnresolved = false);
    // The explicit destination (an array) a name or string leads to; null when neither look-up
    // applies to it; Ex, saying what is wrong, when it leads nowhere.
    const Tok* namedDestination(const Tok* name, const Tok* dests, const Tok* tree);
    // The object number stored under `key` in the name tree whose node is `node`; 0 when none. Keys
    // match by kind and exact token text. Cycles among /Kids end the walk.
    int walkNameTree(const Tok* key, const Tok* node);
    const Tok* findNameTreeValue(const Tok* key, const Tok* node);

    // Removes page i from the page list and every reference to it, and lowers /Count on each of its
    // ancestors. Throws Ex for an index outside the list.
    void deletePage(int i);
    // Copies the first page of `other` into this document as a Form XObject and returns its number.
    // The objects its resources reach are moved out of `other`, which is spent afterwards.
    int importPageAsXObject(PdfMem& other);
    // Draws the first page of `other` over (`over`) or under the content of pages first .. last - 1
    // (last -1: to the end). Stationery drawn over starts from the page's initial graphics state.
    void applyStationery(PdfMem& other, int first, int last, bool over);
    // Names XObject n in the /Resources /XObject of `page` (a page or a form): with `nameOut`, the
    // first free "/<prefix><k>" (prefix "XS" when null), stored there; without, `prefix` is the key.
    void addXObjectResource(int n, PdfObject* page, const char* prefix, std::string* nameOut);
    // A new content stream of `content`, drawn after (`over`) or before the content of `page`.
    void addContentStream(PdfObject* page, bool over, std::string_view content);
    // Names XObject n on `page` and draws it there (" /XS<k> Do").
    void appendToContents(int n, PdfObject* page, bool over);

    // The /Info dictionary; null when there is none (a /Info naming a missing object counts as none)
    // unless `create`, which makes a new one.
    Tok* getInfoDict(bool create);
    // The catalog's /Metadata object; null when absent or when it names a missing object.
    PdfObject* getMetadataStream();

    // The decoded bytes of stream n, shared and counted: every call needs its releaseDecodedStream.
    // Throws Ex "expected stream object" and "could not decode ob".
    MemBuffer* getDecodedStream(int n);
    void releaseDecodedStream(int n);
    // Frees every cached buffer (before objects are renumbered or replaced wholesale, as a merge
    // does); buffers handed out earlier must not be used afterwards.
    void clearDecodedStreams() noexcept;

    // A structural comparison that ignores strings and object numbers. Both documents are spent:
    // objects leave their tables as they are compared.
    bool isMaybeEqual(PdfMem& other);
    // Outline trees from items i (here) and j (in other); cycles and long /Next chains end.
    bool compareOutlines(PdfMem& other, int i, int j);
    static bool compareValues(const Tok* x, const Tok* y);
    // Object n here against object m of other, and everything they refer to, pairwise; each object
    // compared leaves its table and is deleted.
    bool compareObjects(int n, PdfMem& other, int m);

    const InputLimits& limits() const noexcept { return limits_; }
    // What every decode of this document's streams goes through: its objects, its security handler,
    // its limits and its tally against limits().maxTotalDecodedSize.
    DecodeContext decodeContext() noexcept { return {&objects, security.get(), limits_, &decodeTally_}; }
    // Bytes this document's decodes have put out so far.
    long long decodedSoFar() const noexcept { return decodeTally_.used(); }
    // What loading passed over (bad objects, broken sections), newest last; at most 100 entries,
    // repeats collapsed.
    const std::vector<std::string>& warnings() const noexcept { return warnings_; }
    // The cross-reference data had to be found by scanning back from the end of the file.
    bool xrefRecovered() const noexcept { return xrefRecovered_; }
    // The cross-reference table was rebuilt from the object headers of the file.
    bool xrefRebuilt() const noexcept { return xrefRebuilt_; }
    // The file's cross-reference data was wrong somewhere (recovered sections, objects found away
    // from their recorded offsets, stream lengths taken from "endstream"): an incremental update
    // lists every object again so that its newest section is right.
    bool xrefRepaired() const noexcept
    {
        return xrefRecovered_ || xrefUnreadable_ || xrefRebuilt_ || offsetsCorrected_;
    }
    // The section the end of the file names could not be read, or the table had to be rebuilt from
    // the objects: an update has no section to chain to with /Prev, and lists every object instead.
    bool xrefUnchainable() const noexcept { return xrefUnreadable_ || xrefRebuilt_; }
    // Where "%PDF-" stands in the file's bytes (0 when at the start or missing). Writers count the
    // offsets of an update from there, as readers do for a file with bytes in front of its header.
    int headerPosition() const noexcept { return headerPosition_; }
    // Where the view that cross-reference offsets count from begins in the file's bytes: the header
    // when loading had to re-base, else 0.
    int viewOffset() const noexcept { return viewOffset_; }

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
private:
    // Text of objects parsed from bytes that do not outlive the document (an object stream's
    // decoded data, a caller's transient bytes); it goes after the objects that borrow it.
    TextArena textArena_;

public:
    PdfObjects objects;
    // The pages in document order; the objects stay owned by the table.
    Vector<PageDict*> pageList{200};
    std::unique_ptr<PdfCrypt> security;
    // The handler did not accept the empty user password: no object was loaded.
    bool passwordFailed = false;
    // The object table was adopted in its final numbering.
    bool numbered = false;
    // An adopted table renumbered the objects: a number of the loaded file no longer names the
    // object it names there, so an update that follows those bytes must list every number again.
    bool renumberedSinceLoad = false;
    CRWCriticalSection lock;

private:
    // Private members of the lookups and page content edits.
    struct DecodedEntry {
        std::unique_ptr<MemBuffer> buffer;
        int count = 0;
    };
    std::unordered_map<int, DecodedEntry> decoded_;
    std::mutex decodedGuard_;

    // Takes object n out of the table (and the page list), so that nothing left refers back to it.
    std::unique_ptr<PdfObject> takeOutForCompare(int n);
    void drawStationery(int n, PageDict* page, bool over);

    void resetFields();
    void warn(std::string text);
    void readHeaderVersion();
    void loadAllXrefTables();
    int findStartXref();
    // A classic table ("xref") or a cross-reference stream ("n g obj") begins at `position` of the file.
    bool sectionStartsAt(int position) const;
    int recoverXref(int limit);
    void loadXrefSection(int offset);
    int loadOneSection(int offset, bool& classic);
    void readXrefTable(std::vector<int>& freed);
    void readXrefStream(StreamDict& stream);
    void readTrailerFields(const Tok& dictionary);
    void noteBrokenPrev(const Tok& dictionary);
    void createSecurityHandler();
    void loadCatalogAndPages();
    // Stores `value` as a new object (numbered past every known number) and returns its number.
    // Without listReferrers the objects it names do not list it yet: the caller lists every
    // referrer anew.
    int adoptDirectValue(TokPtr value, bool listReferrers = true);
    void adoptDirectPageTree(int catalogNumber);
    int adoptDirectKid(int holderNumber, Tok& kids, int i, int parent);
    int chooseCatalog(int trailerRoot);
    int findPageTreeRoot() const;
    void findLostPageTree(int catalogNumber);
    void completePage(PageDict& page);

    PdfObject* loadObject(int n);
    PdfObject* loadObjectStream(int n);
    int scanForwardForObj(int offset, int n);
    int scanBackForObj(int offset, int n);
    int scanForExactObj(int n);
    void buildHeaderIndex();
    // Rebuilds the cross-reference table from the object headers of the file and takes the trailer
    // fields from the last trailer found (xrefrebuild.cpp); false when the file holds no header.
    bool rebuildXrefFromScan();
    void indexRecoveredObjectStreams();
    // Positions input at `position` and reads an object header "n g obj" there; false when none.
    bool readObjectHeader(int position, int& number, int& generation);
    PdfObject* readObjectAt(int n, int generation = 0);
    // Decodes object stream `container` and stores its objects; throws Ex naming why it cannot.
    void unpackObjectStream(int container);
    // Object n from an uncompressed "n 0 obj" of the file; null when there is none.
    PdfObject* loadUncompressedCopy(int n);

    // Where a stream's data lies (streamextent.cpp): the line end after "stream" (where it starts;
    // the data's start when there is none), the data's start and its length; what /Length gives,
    // resolved (-1 when it gives no usable number).
    struct StreamExtent {
        int lineEnd;
        int dataStart;
        int length;
        int declared;
    };
    struct EndstreamMark {
        int spaceStart; // start of the white space in front of the keyword
        int keyword;
    };
    static StreamExtent frameStreamData(const InStream& in, int keywordEnd) noexcept;
    // Throws Ex "Invalid length object" (an indirect /Length) or "Invalid stream object - ..." when
    // /Length cannot be resolved and no "endstream" follows the data.
    StreamExtent streamExtent(const InStream& in, const Tok& dictionary, int keywordEnd, int n, int generation);
    int resolveLength(int n);
    void indexEndstreams(const InStream& in);
    const EndstreamMark* firstEndstream(const InStream& in, int from);
    // The parser's parseObject, except that a cross-reference stream is read in clear, strings of its
    // dictionary included (securityhandler.cpp).
    std::unique_ptr<TokVector> parseObjectBody(int n, TokPtr& value, TokPtr& streamKeyword);
    int fileLength() const noexcept { return fileView_ ? fileView_->length() : 0; }
    void restoreInput();
    bool borrowsFromSource(const Tok& value) const;
    std::unique_ptr<PdfObject> makeObject(int n, TokPtr value, std::unique_ptr<TokVector> references);

    InputLimits limits_;
    DecodeTally decodeTally_;
    const char* bytes_ = nullptr;
    int length_ = 0;
    bool bytesOutliveDocument_ = false;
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
    const ObjectHeader* headerBefore(int position) const;
    std::unordered_map<int, int> exactHeaders_; // n -> start of the last "n 0 obj"
    bool headersIndexed_ = false;
    // Every "endstream" and "endobj" of the file, found in one pass the first time a stream's length
    // is in doubt.
    std::vector<EndstreamMark> endstreams_;
    std::vector<int> endobjs_;
    const char* endstreamsBase_ = nullptr;
    int endstreamsLength_ = 0;
    // Raw bytes of every stream loaded so far. Streams of a sound file never share bytes, so their
    // sum stays within the file; lengths that make streams overlap (each running to the same far
    // "endstream" or to the end of the file) would otherwise copy the file once per stream.
    long long streamBytesLoaded_ = 0;
    // Object streams whose objects were stored already.
    std::unordered_set<int> objectStreamsDone_;
    // Object streams that cannot be unpacked, with the reason: each of their objects fails with it,
    // and the stream is not decoded again for the next one.
    std::unordered_map<int, std::string> objectStreamFailures_;
    // Objects of unpacked object streams that could not be parsed, with the reason.
    std::unordered_map<int, std::string> compressedFailures_;
    std::vector<std::string> warnings_;
    // Objects the initial load passed over, with the reason: a page tree that needs one says why.
    std::unordered_map<int, std::string> loadFailures_;
    // The newest trailer /Root that is a dictionary rather than a reference, and whether it is
    // newer than every /Root that names an object.
    TokPtr directRoot_;
    bool directRootIsNewest_ = false;
    bool xrefRecovered_ = false;
    // The file's cross-reference data cannot be trusted (invalid syntax, a /Prev that is no number or
    // leads back into the chain, no section found): the table is rebuilt from the file.
    bool xrefDamaged_ = false;
    bool xrefRebuilt_ = false;
    // Object streams found by the rebuild, indexed once the security handler exists.
    std::vector<int> recoveredContainers_;
    // The section the end of the file names could not be read: the objects were found otherwise.
    bool xrefUnreadable_ = false;
    // The newest section is found only when its offset counts from the header, not from the start
    // of the file: the file is read again that way.
    bool offsetsCountFromHeader_ = false;
    bool offsetsCorrected_ = false;
    int headerPosition_ = 0;
    int viewOffset_ = 0;
};
