// Indirect objects: PdfObject (a value tree), StreamDict (a dictionary with stream bytes) and
// PageDict (a page with its geometry cached). Each object keeps two reference lists, so that it can be
// cut out of a document without scanning every other object.
#pragma once

#include "base/membuffer.h"
#include "pdflib/model/tok.h"

#include <cstddef>
#include <memory>

class InStream;
class PdfCrypt;
class PdfObjects;
class TokWriter;

class PdfObject {
public:
    enum Kind { Plain = 0, Page = 1, Stream = 2 };

    int objectNumber = 0;
    unsigned char kind = Plain; // a Kind
    // Set by every edit; an incremental save writes only modified objects.
    bool modified = false;
    // The reference Toks inside this object's value (owned by the value, not by the list).
    std::unique_ptr<TokVector> references;
    // The root values of the objects that refer to this one, at most one per referring object.
    ReferrerList referencedBy;
    TokPtr value;

    PdfObject(int objectNumber, TokPtr value, std::unique_ptr<TokVector> references = nullptr);
    virtual ~PdfObject();
    // Plain objects (one per object of a document) come from the small-object pool; pages and
    // streams, which are larger, from the heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    PdfObject(const PdfObject&) = delete;
    PdfObject& operator=(const PdfObject&) = delete;

    virtual void write(TokWriter& writer) const;

    // Records a referring object's root value; ignored for a Tok whose intValue is not positive and
    // when that Tok, or another root of the same object, is already listed.
    void addReferrer(Tok* root);

    // Takes out of `within` (the whole value when null) the first item that is `t` itself or a
    // reference to the object `t` stands for, searching nested arrays and dictionaries; in a
    // dictionary its key goes too. The references inside the removed item leave the references
    // list. Returns the item (null when none was found); sets modified on success.
    TokPtr removeItem(const Tok* t, Tok* within = nullptr);

    // A fresh references list, collected from the value (after the value was rewritten wholesale).
    // The referrer lists of the objects it points to are left as they are.
    void relistReferences();

    bool isDictionary() const noexcept { return value && value->kind == TokDict; }
};

class StreamDict : public PdfObject {
public:
    // /Type /Metadata: left in clear when the handler does not encrypt metadata.
    bool isMetadata = false;
    // /Type /XRef: cross-reference streams are never encrypted in files.
    bool isXRefStream = false;
    // The stream data as stored in the file (still encoded), decrypted in memory. Bytes needing no
    // decryption may be borrowed from a file buffer that outlives the document (ownBytes copies them).
    MemBuffer bytes;
    // The bytes went through the document's security handler when they were read (or were exempt
    // from it): a /Crypt filter stage has nothing left to undo.
    bool bytesInClear = false;

    explicit StreamDict(int objectNumber);

    // A stream of `n` bytes of data (the C string when n <= 0), with /Length.
    static std::unique_ptr<StreamDict> fromData(int objectNumber, const void* data, int n);

    // A stream read from a file: `in` stands just after the "stream" keyword. The end of line after
    // the keyword is skipped, then `length` bytes are taken (cut at the end of the data), decrypted
    // through `security` unless it is null or the stream is exempt. With `borrowFromInput`, bytes that
    // need no decryption stay where they are in `in`, which must then outlive the stream.
    static std::unique_ptr<StreamDict> fromParsed(int objectNumber, TokPtr dictionary, InStream& in,
                                                  std::unique_ptr<TokVector> references, int length,
                                                  PdfCrypt* security, bool borrowFromInput = false);

    // Copies borrowed bytes into memory of the stream's own (before it leaves its document).
    void ownBytes();

    // /Length becomes the integer n (a reference there is dropped from the references list).
    void setLength(int n);

    // The crypt filter the stream names for itself (a first /Crypt filter's /DecodeParms /Name,
    // "/Identity" when it names none), or "" when it leaves that to the document.
    std::string ownCryptFilterName() const;

    void write(TokWriter& writer) const override;
};

class PageDict : public PdfObject {
public:
    Tok* contents = nullptr; // the /Contents value inside the dictionary
    int width = 612;
    int height = 792;
    int left = 0;
    int bottom = 0;
    int rotate = 0;
    PdfObjects* table = nullptr;
    double leftReal = 0;
    double bottomReal = 0;

    // << /Type /Page /Parent parent 0 R /MediaBox [0 0 width height] /Contents [] >>
    PageDict(int objectNumber, int parentNumber, int width, int height);
    static std::unique_ptr<PageDict> fromObject(PdfObjects* table, int objectNumber, TokPtr value,
                                                std::unique_ptr<TokVector> references);

    // rotate = /Rotate, followed through a reference; 0 when absent or not a number.
    int readRotate();

    // Copies into the page what it inherits from its ancestors (through /Parent): every key but
    // /Parent, /Count, /B, /StructParents, /PieceInfo and /Kids that the page does not hold itself.
    void addInheritedPageAttributes();
    // The cached size and origin: the crop box when there is one, else the media box, else 612 x 792.
    void readBoxes();

private:
    PageDict(int objectNumber, TokPtr value, std::unique_ptr<TokVector> references);
    void setBox(double x1, double y1, double x2, double y2);
};
