// PdfWriter: an in-memory document as PDF file bytes. A full save copies every object reachable from
// the catalog into a fresh table under new numbers (1, 3, 5, ... with placeholders between),
// flattening the page tree into one /Pages node, then writes header, objects, cross-reference table
// and trailer. An incremental update writes only the modified objects, their cross-reference section
// and a trailer with /Prev, to follow the bytes of the file as it was loaded.
#pragma once

#include "base/vector.h"

class ObjectRenumberer;
class PdfCrypt;
class PdfMem;
class PdfObject;
class PdfObjects;
class Tok;
class WriteBytes;

class PdfWriter {
public:
    explicit PdfWriter(PdfMem& document) noexcept
        : document_(&document)
    {
    }
    virtual ~PdfWriter() = default;
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    // The whole save into `sink`. `security` null writes with the document's own handler when it has
    // one (an encrypted document stays encrypted with its own keys), else in clear. Throws Ex; a full
    // save that fails leaves the document as it was.
    bool save(WriteBytes& sink, PdfCrypt* security, bool incremental);
    // Header (full saves), objects, cross-reference table and trailer of `table`.
    bool writeBody(PdfObjects& table, int root, int info);

    bool usesOpenTypeFonts();
    // The page-tree rebuild of a full save: a new /Pages root under the old root's number, every page
    // its kid.
    void setPagesCount(ObjectRenumberer& renumberer, PdfMem& document);
    void reparentPages(ObjectRenumberer& renumberer, PdfMem& document, int newRoot);
    // reparentPages appends to `root` (a /Pages root in the renumberer's target whose /Kids is an
    // array held directly) instead of the root setPagesCount made: a merge into a document whose
    // tree is one root already.
    void usePagesRoot(PdfObject& root);
    static PdfObject* getCatalog(PdfMem& document);
    // Removes every /Names entry of the catalog but /EmbeddedFiles (the /Names entry itself when
    // there are no embedded files).
    static void keepOnlyEmbeddedFiles(PdfMem& document);
    // Renumbers every reference of a value tree through the renumberer's map.
    static void remapValue(ObjectRenumberer& renumberer, Tok* value);

    // The offset of object n's "n 0 obj" line in this save's output; 0 when it was not written.
    int objectOffset(int n) const noexcept { return offsets_.get(n); }

    // The highest object number listed; for an incremental update, set by the caller to the loaded
    // file's last object number before saving. /Size is one more.
    int highestWritten = 0;
    // The previous cross-reference section (written as /Prev when not 0).
    int prevXref = 0;
    // This save's "xref" keyword (its startxref).
    int xrefOffset = 0;
    // What an incremental update follows when it is not the loaded file (the output of a signed
    // save, say): where that file's header stands (offsets count from it), and that its newest
    // section is sound, so the loaded file's repairs need no listing again. -1: the loaded file's.
    int baseHeaderOffset = -1;
    // The offset that this save's offsets count from in the sink.
    int offsetBase() const noexcept { return offsetBase_; }

private:
    // What an incremental update writes besides the modified objects.
    enum class UpdateMode {
        // Nothing more (and every full save).
        Changes,
        // The loaded file's cross-reference data was wrong: its section lists every object again,
        // at the offset where the load took it, or written out when the file holds it nowhere a
        // plain section can name (object streams) or reads otherwise once the update follows it (an
        // object cut off by the end of the file); every other number is listed free.
        Repaired,
        // The objects were renumbered since loading (a full save, a rebuilt merge): all of them, and
        // every number of the loaded file without an object as free.
        Renumbered,
    };
    UpdateMode chooseUpdateMode(const PdfObjects& table) const noexcept;
    // The highest number the loaded file's cross-reference data gives an object (0 when none).
    int lastLoadedNumber() const noexcept;
    bool rebuild();
    void undoReparenting();
    void writeHeader();
    PdfObject* writeEncryptDict(PdfObjects& table);
    void beginObject(int n);
    void writeXrefAndTrailer(int root, int info);
    void put(const char* text);
    void putBytes(const char* bytes, int length);
    void putXrefEntry(int offset);
    void putf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    struct Reparented {
        PdfObject* page;
        Tok* parent;
        int oldParent;
        int oldKind;
        bool added; // the page had no /Parent: the save gave it one
    };

    PdfMem* document_;
    WriteBytes* sink_ = nullptr;
    PdfCrypt* security_ = nullptr;
    bool incremental_ = false;
    Vector<int> offsets_{200};
    // Numbers up to this one belong to the loaded file: an incremental update fills no hole there
    // (a hole is an object the reader could not parse, which the file still holds).
    int loadedLastObject_ = 0;
    UpdateMode updateMode_ = UpdateMode::Changes;
    // Offsets in the output count from here: the loaded file's header in an update of a file with
    // bytes in front of its header.
    int offsetBase_ = 0;
    PdfObject* newPagesRoot_ = nullptr;
    Tok* newKids_ = nullptr;
    int newPagesNumber_ = 0;
    PdfObject* encryptObject_ = nullptr;
    Vector<Reparented> reparented_{10};
};
