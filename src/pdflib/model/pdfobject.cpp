/*
 * Keeps one indirect object as a Tok value tree plus two pointer lists: the reference Toks inside
 * the value, and the root values of the objects that refer to it. removeItem cuts a sub-value out
 * of the tree and drops the references it carried from the first list, while PdfObjects fills the
 * second through addReferrer. StreamDict adds the stream bytes, read from a parsed file with
 * decryption or borrowing, and on write encrypts them while /Length briefly gives the stored size.
 * PageDict builds a new page dictionary or wraps a parsed one, and reads /Rotate through the
 * object table.
 */
#include "pdflib/model/pdfobject.h"

#include "base/ex.h"
#include "base/slabpool.h"
#include "base/instream.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfobjects.h"
#include "pdflib/model/tokwriter.h"

#include <string>

namespace {

constexpr const char* kSrc = "streamdict";

// Does `item` stand for what `t` stands for: the same Tok, or a reference to the object that `t`
// refers to (a reference) or is the root value of (a root carries its object's number)?
bool standsFor(const Tok* item, const Tok* t) noexcept
{
    if (item == t)
        return true;
    // Numbers and booleans are excluded because their intValue is their value, not an object
    // number: a root dictionary with intValue 12, or a reference to 12, matches every TokRef with
    // intValue 12, while the integer 12 matches only itself.
    return item && item->kind == TokRef && t->intValue > 0 && t->kind != TokNumber && t->kind != TokBoolean &&
        item->intValue == t->intValue;
}

// Depth-first in item order; a matching item is removed whole before its own children are looked
// at, and only the first match in the whole tree goes.
TokPtr takeOut(Tok* within, const Tok* t)
{
    for (int i = 0; i < within->count(); ++i) {
        Tok* item = within->item(i);
        if (!item)
            continue;
        if (standsFor(item, t)) {
            TokPtr removed = within->removeAt(i);
            // A dictionary keeps its keys in a parallel list with the same index, so the key at i
            // is freed and removed too, keeping both lists aligned.
            if (within->kind == TokDict && within->keys() && i < within->keys()->count()) {
                delete (*within->keys())[i];
                within->keys()->removeAt(i);
            }
            return removed;
        }
        // Only containers that have items are searched further; the first match found inside one
        // ends the whole search.
        if (item->count() > 0)
            if (TokPtr removed = takeOut(item, t))
                return removed;
    }
    return nullptr;
}

// Removes from the list, by pointer, every reference Tok in the removed tree, since that tree is
// no longer part of the value the list describes.
void forgetRefsIn(TokVector& list, const Tok* tree) noexcept
{
    if (!tree)
        return;
    if (tree->kind == TokRef) {
        list.removeExact(tree);
        return;
    }
    for (int i = 0; i < tree->count(); ++i)
        forgetRefsIn(list, tree->item(i));
}

// The first entry of /Filter and /DecodeParms (either may be an array or a single value).
const Tok* firstOf(const Tok* v) noexcept
{
    if (v && v->kind == TokArray)
        return v->item(0);
    return v;
}

} // namespace

PdfObject::PdfObject(int objectNumber, TokPtr value, std::unique_ptr<TokVector> references)
    : objectNumber(objectNumber)
    , references(std::move(references))
    , value(std::move(value))
{
}

// The pool's block size is sizeof(PdfObject); the assert pins it at 40 bytes, so any change to the
// fields shows up at compile time.
static_assert(sizeof(PdfObject) == 40, "a plain object is one pool block");

void* PdfObject::operator new(std::size_t size)
{
    // StreamDict and PageDict add fields, so their size fails the test and they come from the
    // global heap; only exact PdfObject allocations use the pool.
    return size == sizeof(PdfObject) ? SlabPool<sizeof(PdfObject)>::allocate() : ::operator new(size);
}

void PdfObject::operator delete(void* p, std::size_t size) noexcept
{
    // With a virtual destructor the sized delete receives the dynamic type's size, so each block
    // returns to the allocator it came from.
    if (size == sizeof(PdfObject))
        SlabPool<sizeof(PdfObject)>::release(p);
    else
        ::operator delete(p);
}

PdfObject::~PdfObject() = default;

void PdfObject::write(TokWriter& writer) const
{
    writer.write(value.get());
}

void PdfObject::addReferrer(Tok* root)
{
    // A root with no positive intValue carries no object number to match it by later, so it is not
    // recorded.
    if (!root || root->intValue <= 0)
        return;
    // Matching by intValue as well as by pointer means a replaced root of the same referring
    // object adds no second entry.
    for (const Tok* t : referencedBy)
        if (t == root || (t && t->intValue == root->intValue))
            return;
    referencedBy.push(root);
}

TokPtr PdfObject::removeItem(const Tok* t, Tok* within)
{
    if (!t)
        return nullptr;
    if (!within)
        within = value.get();
    if (!within)
        return nullptr;
    TokPtr removed = takeOut(within, t);
    if (removed) {
        if (references)
            forgetRefsIn(*references, removed.get());
        modified = true;
    }
    return removed;
}

void PdfObject::relistReferences()
{
    // The old list is replaced, not merged, so references no longer present in the value vanish
    // from it.
    references = std::make_unique<TokVector>();
    references->collectReferences(value.get());
}

StreamDict::StreamDict(int objectNumber)
    : PdfObject(objectNumber, std::make_unique<Tok>(TokDict, objectNumber))
{
    kind = Stream;
}

std::unique_ptr<StreamDict> StreamDict::fromData(int objectNumber, const void* data, int n)
{
    auto s = std::make_unique<StreamDict>(objectNumber);
    // With n <= 0 the data is read as a NUL-terminated C string, and null data gives an empty
    // stream: fromData(7, "abc", 0) stores 3 bytes with /Length 3.
    if (n <= 0)
        n = data ? static_cast<int>(std::char_traits<char>::length(static_cast<const char*>(data))) : 0;
    if (!s->bytes.writeBytes(data, n))
        throw Ex(kSrc, __LINE__, "out of memory for stream data");
    s->value->addInteger("/Length", n);
    return s;
}

std::unique_ptr<StreamDict> StreamDict::fromParsed(int objectNumber, TokPtr dictionary, InStream& in,
                                                   std::unique_ptr<TokVector> references, int length,
                                                   PdfCrypt* security, bool borrowFromInput)
{
    auto s = std::unique_ptr<StreamDict>(new StreamDict(objectNumber));
    s->value = std::move(dictionary);
    s->references = std::move(references);
    // Only /Type decides the two exemptions below; a stream without /Type is neither metadata nor
    // a cross-reference stream.
    if (const Tok* type = s->value ? s->value->get("/Type") : nullptr) {
        s->isMetadata = type->isName("/Metadata");
        s->isXRefStream = type->isName("/XRef");
    }

    // The end of line after the keyword is not part of the data: CR LF skips two bytes, a lone LF
    // or a lone CR one.
    if (in.peek() == '\r')
        in.skip(in.peek(1) == '\n' ? 2 : 1);
    else if (in.peek() == '\n')
        in.skip(1);

    // A /Length running past the end of the input is cut to what remains, so a truncated file
    // yields a shorter stream instead of reading beyond the data.
    if (length > in.remaining())
        length = in.remaining();
    // Set before the empty check, so an empty stream read under a handler also counts as clear.
    s->bytesInClear = security != nullptr;
    if (length <= 0)
        return s;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data() + in.position());
    in.skip(length);

    // A cross-reference stream is always taken as stored, and metadata too when the handler leaves
    // metadata unencrypted.
    const bool exempt = s->isXRefStream || (s->isMetadata && security && !security->encryptMetadata());
    if (!security || exempt) {
        if (borrowFromInput) {
            // Borrowing keeps a pointer into the input's buffer, so ownBytes must copy the bytes
            // before that buffer goes away.
            s->bytes.borrow(data, length);
            return s;
        }
        if (!s->bytes.initWithCapacity(length) || !s->bytes.writeBytes(data, length))
            throw Ex(kSrc, __LINE__, "out of memory for stream data");
        return s;
    }
    s->bytes.initWithCapacity(length);
    const std::string filter = s->ownCryptFilterName();
    // An empty name is passed as null, leaving the choice of filter to the handler.
    security->decryptStream(data, length, filter.empty() ? nullptr : filter.c_str(), s->bytes);
    if (s->bytes.failed())
        throw Ex(kSrc, __LINE__, "out of memory for stream data");
    // Decryption can change the size, so /Length is rewritten to the byte count actually held.
    if (s->bytes.size() != length)
        s->setLength(s->bytes.size());
    return s;
}

void StreamDict::ownBytes()
{
    if (bytes.ownsData())
        return;
    MemBuffer copy;
    if (!copy.initWithCapacity(bytes.size()) || !copy.writeBytes(bytes.data(), bytes.size()))
        throw Ex(kSrc, __LINE__, "out of memory for stream data");
    // The copy is complete before the swap, so a failed allocation throws with the borrowed bytes
    // still in place.
    bytes.swap(copy);
}

void StreamDict::setLength(int n)
{
    if (!value)
        value = std::make_unique<Tok>(TokDict, objectNumber);
    Tok* len = value->get("/Length");
    if (!len) {
        value->addInteger("/Length", n);
        return;
    }
    // The reference Tok becomes an integer in place, so it has to leave the references list of
    // reference Toks.
    if (len->kind == TokRef && references)
        references->removeExact(len);
    len->oldNumber = 0;
    len->setInteger(n);
}

std::string StreamDict::ownCryptFilterName() const
{
    if (!value)
        return {};
    // Only the first filter is looked at: ISO 32000 places a /Crypt filter first, with its
    // parameters as the first /DecodeParms entry.
    const Tok* filter = firstOf(value->get("/Filter"));
    if (!filter || !filter->isName("/Crypt"))
        return {};
    const Tok* parms = firstOf(value->get("/DecodeParms"));
    const Tok* name = parms && parms->kind == TokDict ? parms->get("/Name") : nullptr;
    // Example: /Filter [/Crypt /FlateDecode] /DecodeParms [<< /Name /StdCF >> null] gives
    // "/StdCF"; without a /Name that is a name it gives "/Identity"; /Filter /FlateDecode gives
    // "".
    return name && name->kind == TokName ? name->toStdString() : std::string("/Identity");
}

void StreamDict::write(TokWriter& writer) const
{
    PdfCrypt* security = writer.security();
    const int plainSize = bytes.size();
    // Empty streams and metadata the handler leaves unencrypted are written plain; otherwise a
    // handler on the writer means encryption.
    const bool encrypt = security && plainSize > 0 && !(isMetadata && !security->encryptMetadata());
    const std::string filterName = encrypt ? ownCryptFilterName() : std::string();
    const char* filter = filterName.empty() ? nullptr : filterName.c_str();

    // With crypt filters (AES) the encrypted size differs from the plain one, and /Length must give
    // the stored size while the dictionary is written; it is set back afterwards. A /Length that is a
    // reference is written as the direct size meanwhile: the object it refers to holds the plain size.
    MemBuffer encrypted;
    Tok* len = value ? value->get("/Length") : nullptr;
    struct Restore {
        Tok* len = nullptr;
        int kind = 0;
        int number = 0;
        ~Restore()
        {
            if (!len)
                return;
            len->setInteger(number);
            len->kind = kind;
        }
    } restore;
    // From version 4 the data is encrypted into a buffer first, since its stored size is known
    // only afterwards; lower versions stream straight into the sink with /Length left at the plain
    // size.
    if (encrypt && security->version() >= 4) {
        encrypted.initWithCapacity(plainSize + 32);
        security->encryptStream(bytes.data(), plainSize, filter, encrypted);
        if (encrypted.failed())
            throw Ex(kSrc, __LINE__, "out of memory encrypting a stream");
        // Only a numeric or reference /Length whose size changed is touched. Restore keeps the
        // kind and either the referenced object number or the plain size, and its destructor puts
        // them back when write returns or throws: 100 plain bytes stored as 128 write /Length 128,
        // then hold 100 again.
        if (encrypted.size() != plainSize && len && (len->kind == TokNumber || len->kind == TokRef)) {
            restore.kind = len->kind;
            restore.number = len->kind == TokRef ? len->intValue : plainSize;
            restore.len = len;
            len->setInteger(encrypted.size());
        }
    }

    // The dictionary is written while /Length still holds the stored size; restore runs only when
    // the function ends, after endstream.
    writer.write(value.get());
    writer.put("stream\n");
    if (encrypt && security->version() >= 4)
        writer.put(encrypted.data(), encrypted.size());
    else if (encrypt)
        security->encryptStream(bytes.data(), plainSize, filter, writer.sink());
    else
        writer.put(bytes.data(), plainSize);
    writer.put("\nendstream\n");
}

PageDict::PageDict(int objectNumber, TokPtr value, std::unique_ptr<TokVector> references)
    : PdfObject(objectNumber, std::move(value), std::move(references))
{
    kind = Page;
}

PageDict::PageDict(int objectNumber, int parentNumber, int width, int height)
    : PdfObject(objectNumber, std::make_unique<Tok>(TokDict, objectNumber))
    , width(width)
    , height(height)
{
    kind = Page;
    value->addName("/Type", "/Page");
    value->addRef("/Parent", parentNumber);
    value->add("/MediaBox", Tok::newIntRect(0, 0, width, height));
    value->add("/Contents", std::make_unique<Tok>(TokArray));
    value->setObjectNumber(objectNumber);
    // contents points into the dictionary and stays valid only while that /Contents entry is not
    // replaced.
    contents = value->get("/Contents");
}

std::unique_ptr<PageDict> PageDict::fromObject(PdfObjects* table, int objectNumber, TokPtr value,
                                               std::unique_ptr<TokVector> references)
{
    auto page = std::unique_ptr<PageDict>(new PageDict(objectNumber, std::move(value), std::move(references)));
    page->table = table;
    page->contents = page->value ? page->value->get("/Contents") : nullptr;
    return page;
}

int PageDict::readRotate()
{
    // Reset first, so an absent or non-numeric /Rotate leaves 0 rather than an earlier reading.
    rotate = 0;
    const Tok* r = value ? value->get("/Rotate") : nullptr;
    // One level of indirection is followed; a reference with no table set, or to an object missing
    // from it, throws instead of giving 0.
    if (r && r->kind == TokRef) {
        const Tok* target = table ? table->getValue(r->intValue) : nullptr;
        if (!target)
            throw Ex("pdfobjects", __LINE__, "invalid obnum for rotate");
        r = target;
    }
    if (r && r->kind == TokNumber)
        rotate = r->intValue;
    return rotate;
}
