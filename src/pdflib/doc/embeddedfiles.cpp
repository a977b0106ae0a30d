// Attached files: the embedded-files name tree of the catalog or of a page, the filespec dictionary
// and the embedded file stream. The tree is kept as one flat, sorted /Names array: a tree that arrives
// with /Kids is gathered into it before it is edited.
#include "pdflib/doc/embeddedfiles.h"

#include "base/ex.h"
#include "base/files.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/doc/mimetypes.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/filters/flate.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/security/md5.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "embeddedfiles";

// Deeper trees than this are hostile: a real tree of a million entries is a handful of levels deep.
constexpr int kMaxTreeDepth = 64;

constexpr std::array<std::string_view, 8> kRelationships = {
    "/Source", "/Data", "/Alternative", "/Supplement", "/EncryptedPayload", "/FormData", "/Schema", "/Unspecified",
};

// One pair of the flat /Names array: its key token, its value, and the key's bytes for ordering.
struct Entry {
    TokPtr key;
    TokPtr value;
    std::string bytes;
};

const Tok* resolve(const PdfObjects& objects, const Tok* t) noexcept
{
    return t && t->kind == TokRef ? objects.getValue(t->intValue) : t;
}

// Every leaf pair below `node`, depth first and left to right (the tree's order). Kids already
// visited are skipped, so a /Kids cycle ends.
void gather(const PdfObjects& objects, const Tok* node, std::unordered_set<int>& seen, int depth,
            std::vector<Entry>& out)
{
    if (!node || node->kind != TokDict || depth > kMaxTreeDepth)
        return;
    if (const Tok* names = resolve(objects, node->get("/Names")); names && names->kind == TokArray) {
        for (int i = 0; i + 1 < names->count(); i += 2) {
            const Tok* key = names->item(i);
            const Tok* value = names->item(i + 1);
            if (!key || key->kind != TokString || !value)
                continue;
            out.push_back({key->clone(), value->clone(), PdfString::decode(key->textView())});
        }
    }
    if (const Tok* kids = resolve(objects, node->get("/Kids")); kids && kids->kind == TokArray) {
        for (int i = 0; i < kids->count(); ++i) {
            const Tok* kid = kids->item(i);
            if (kid && kid->kind == TokRef) {
                if (seen.insert(kid->intValue).second)
                    gather(objects, objects.getValue(kid->intValue), seen, depth + 1, out);
            } else {
                gather(objects, kid, seen, depth + 1, out);
            }
        }
    }
}

TokPtr textKey(std::u16string_view text)
{
    return Tok::newTextString(text);
}

TokPtr hexString(std::string_view bytes)
{
    auto t = std::make_unique<Tok>(TokString);
    t->setText(bytesToHexString(bytes));
    return t;
}

TokPtr dateString(std::time_t t)
{
    return Tok::newTextString(toWide(PdfDate(t).text()));
}

std::string md5(const void* bytes, int size)
{
    unsigned char digest[16];
    md5Digest(bytes, static_cast<size_t>(size), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The display name a path gives: its file name and extension.
std::u16string baseName(const std::u16string& path)
{
    const size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// A dictionary held as a reference to its own object, or directly in `holder`'s value: where to edit
// it. Null when `t` is neither.
struct DictSlot {
    PdfObject* holder = nullptr;
    Tok* dict = nullptr;
};

DictSlot dictAt(PdfObjects& objects, PdfObject* holder, Tok* t)
{
    if (t && t->kind == TokRef) {
        PdfObject* o = objects.get(t->intValue);
        if (o && o->isDictionary())
            return {o, o->value.get()};
        return {};
    }
    if (t && t->kind == TokDict)
        return {holder, t};
    return {};
}

// The dictionary under `key` of `slot`, made as a new object when missing or of another kind.
DictSlot subDictionary(PdfObjects& objects, DictSlot slot, std::string_view key)
{
    if (const DictSlot found = dictAt(objects, slot.holder, slot.dict->get(key)); found.dict)
        return found;
    PdfObject* made = objects.newObject();
    objects.setRef(slot.holder, slot.dict, key, made->objectNumber);
    return {made, made->value.get()};
}

// The catalog's /AF without references to the given filespec dictionaries.
void dropFromAf(PdfMem& doc, const std::vector<int>& numbers)
{
    if (numbers.empty() || !doc.catalog)
        return;
    PdfObjects& objects = doc.objects;
    PdfObject* holder = objects.get(doc.catalog);
    if (!holder || !holder->isDictionary())
        return;
    Tok* dict = holder->value.get();
    const Tok* af = dict->get("/AF");
    if (af && af->kind == TokRef) {
        PdfObject* o = objects.get(af->intValue);
        if (!o || !o->value || o->value->kind != TokArray)
            return;
        // An array object: rebuilt in place.
        holder = o;
        dict = nullptr;
        af = o->value.get();
    }
    if (!af || af->kind != TokArray)
        return;
    auto kept = std::make_unique<Tok>(TokArray);
    bool dropped = false;
    for (int i = 0; i < af->count(); ++i) {
        const Tok* item = af->item(i);
        if (item && item->kind == TokRef &&
            std::find(numbers.begin(), numbers.end(), item->intValue) != numbers.end()) {
            dropped = true;
            continue;
        }
        kept->push(item ? item->clone() : std::make_unique<Tok>(TokNull));
    }
    if (!dropped)
        return;
    if (dict) {
        objects.setValue(holder, dict, "/AF", std::move(kept));
        return;
    }
    // The array object gets the new array as its whole value: the filespecs it keeps must stop
    // listing the old array, which goes.
    objects.replaceValue(holder, std::move(kept));
}

} // namespace

bool EmbeddedFiles::isKnownRelationship(std::string_view name) noexcept
{
    return std::find(kRelationships.begin(), kRelationships.end(), name) != kRelationships.end();
}

void EmbeddedFiles::checkRelationship() const
{
    if (!isKnownRelationship(relationship))
        throw Ex(kSrc, __LINE__,
                 "Unknown relationship of an attached file: \"" + relationship +
                     "\" (expected Source, Data, Alternative, Supplement, EncryptedPayload, FormData, Schema "
                     "or Unspecified)");
}

EmbeddedFiles::TreeSlot EmbeddedFiles::findTree(int page)
{
    PdfMem& doc = *document;
    PdfObjects& objects = doc.objects;
    PdfObject* owner = nullptr;
    if (page == 0) {
        owner = doc.catalog ? objects.get(doc.catalog) : nullptr;
        if (!owner || !owner->isDictionary())
            throw Ex(kSrc, __LINE__, "No catalog object");
    } else {
        if (page < 0 || page > doc.pageList.count())
            throw Ex(kSrc, __LINE__, "Not enough pages");
        owner = doc.pageList.get(page - 1);
        if (!owner || !owner->isDictionary())
            throw Ex(kSrc, __LINE__, "Not enough pages");
    }
    // A /Names dictionary held directly is edited where it stands: its other trees (/Dests, say)
    // stay with it.
    const DictSlot names = subDictionary(objects, {owner, owner->value.get()}, "/Names");
    const DictSlot files = subDictionary(objects, names, "/EmbeddedFiles");
    return {files.holder, files.dict};
}

namespace {

std::vector<Entry> readEntries(PdfObjects& objects, PdfObject* holder, const Tok* root)
{
    std::unordered_set<int> seen;
    if (root == holder->value.get())
        seen.insert(holder->objectNumber);
    std::vector<Entry> entries;
    gather(objects, root, seen, 0, entries);
    return entries;
}

// The entries become the root's one /Names array; /Kids and /Limits go (a root has no /Limits, and
// a node with /Names holds no /Kids).
void writeEntries(PdfObjects& objects, PdfObject* holder, Tok* root, std::vector<Entry>& entries)
{
    auto array = std::make_unique<Tok>(TokArray);
    for (Entry& e : entries) {
        array->push(std::move(e.key));
        array->push(std::move(e.value));
    }
    objects.removeKey(holder, root, "/Kids");
    objects.removeKey(holder, root, "/Limits");
    objects.setValue(holder, root, "/Names", std::move(array));
}

} // namespace

Tok* EmbeddedFiles::getNameTree(int page)
{
    const TreeSlot slot = findTree(page);
    std::vector<Entry> entries = readEntries(document->objects, slot.holder, slot.root);
    writeEntries(document->objects, slot.holder, slot.root, entries);
    return slot.root->get("/Names");
}

int EmbeddedFiles::attach(const void* bytes, int size, std::u16string_view name, std::u16string_view description,
                          std::time_t creationTime, std::time_t modificationTime, int page)
{
    checkRelationship();
    if (name.empty())
        throw Ex(kSrc, __LINE__, "No name for file attachment");
    if (name.size() > kMaxDisplayName)
        throw Ex(kSrc, __LINE__, "Name for file attachment is longer than 511 characters");
    if (size < 0 || (size > 0 && !bytes))
        throw Ex(kSrc, __LINE__, "No data for file attachment");

    PdfMem& doc = *document;
    PdfObjects& objects = doc.objects;
    doc.version = std::max(doc.version, 1.4);
    const TreeSlot slot = findTree(page);
    std::vector<Entry> entries = readEntries(objects, slot.holder, slot.root);
    if (doc.catalog)
        objects.setPageModeUseAttachments(doc.catalog);

    // The filespec dictionary, then its stream at the next number.
    PdfObject* filespec = objects.newObject();
    const int filespecNumber = filespec->objectNumber;
    const int streamNumber = objects.count();
    auto* stream = static_cast<StreamDict*>(objects.put(streamNumber, std::make_unique<StreamDict>(streamNumber)));
    static const char kNoBytes = 0;
    const void* data = size > 0 ? bytes : &kNoBytes;
    compressFlate(*stream, data, size);
    Tok* streamDict = stream->value.get();
    streamDict->addInteger("/DL", size);
    streamDict->addName("/Type", "/EmbeddedFile");
    streamDict->add("/Subtype", Tok::newNameW(toWide(rawMimeTypeForFile(name))));
    auto params = std::make_unique<Tok>(TokDict);
    if (creationTime != 0)
        params->add("/CreationDate", dateString(creationTime));
    if (modificationTime != 0)
        params->add("/ModDate", dateString(modificationTime));
    params->addInteger("/Size", size);
    params->add("/CheckSum", hexString(md5(data, size)));
    streamDict->add("/Params", std::move(params));

    // A document whose handler names a crypt filter for embedded files (/EFF): the stream names that
    // filter as its first stage, and the writer encrypts it with that filter. The bytes stay in clear
    // in memory, as every stream's do.
    if (doc.security && doc.encrypt > 0) {
        const Tok* encrypt = objects.getValue(doc.encrypt);
        const Tok* eff = encrypt && encrypt->kind == TokDict ? encrypt->get("/EFF") : nullptr;
        if (eff && eff->kind == TokName) {
            auto filters = std::make_unique<Tok>(TokArray);
            filters->push(Tok::newName("/Crypt"));
            filters->push(Tok::newName("/FlateDecode"));
            auto cryptParms = std::make_unique<Tok>(TokDict);
            cryptParms->addName("/Type", "/CryptFilterDecodeParms");
            cryptParms->add("/Name", eff->clone());
            auto parms = std::make_unique<Tok>(TokArray);
            parms->push(std::move(cryptParms));
            parms->push(std::make_unique<Tok>(TokNull));
            objects.removeKey(stream, streamDict, "/Filter");
            objects.removeKey(stream, streamDict, "/DecodeParms");
            streamDict->add("/Filter", std::move(filters));
            streamDict->add("/DecodeParms", std::move(parms));
            stream->bytesInClear = true;
        }
    }
    streamDict->setObjectNumber(streamNumber);
    stream->modified = true;

    Tok* filespecDict = filespec->value.get();
    filespecDict->addName("/Type", "/Filespec");
    filespecDict->add("/F", Tok::newTextString(name));
    filespecDict->add("/UF", Tok::newTextString(name));
    filespecDict->add("/Desc", Tok::newTextString(description));
    filespecDict->add("/AFRelationship", Tok::newName(relationship));
    filespecDict->setObjectNumber(filespecNumber);
    auto ef = std::make_unique<Tok>(TokDict);
    ef->addRef("/F", streamNumber);
    ef->addRef("/UF", streamNumber);
    objects.setValue(filespec, filespecDict, "/EF", std::move(ef));

    // The key, and the entry in the tree's order.
    std::vector<int> replaced;
    const bool namedKey = keyByName || name == u"ZUGFeRD-invoice.xml";
    TokPtr key;
    if (keyByName) {
        key = textKey(name);
        const std::string keyBytes = PdfString::decode(key->textView());
        std::erase_if(entries, [&](const Entry& e) {
            if (e.bytes != keyBytes)
                return false;
            if (e.value && e.value->kind == TokRef)
                replaced.push_back(e.value->intValue);
            return true;
        });
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.bytes < b.bytes; });
        const auto at = std::upper_bound(entries.begin(), entries.end(), keyBytes,
                                         [](const std::string& k, const Entry& e) { return k < e.bytes; });
        entries.insert(at, Entry{std::move(key), Tok::newRef(filespecNumber), keyBytes});
    } else {
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].key = textKey(toWide(formatText("%07d", static_cast<int>(i))));
            entries[i].bytes = PdfString::decode(entries[i].key->textView());
        }
        key = namedKey ? textKey(name) : textKey(toWide(formatText("%07d", static_cast<int>(entries.size()))));
        std::string keyBytes = PdfString::decode(key->textView());
        entries.push_back(Entry{std::move(key), Tok::newRef(filespecNumber), std::move(keyBytes)});
    }
    writeEntries(objects, slot.holder, slot.root, entries);

    if (pdfaPart == 3 && doc.catalog) {
        dropFromAf(doc, replaced);
        objects.appendRefToArray(doc.catalog, "/AF", filespecNumber);
    }
    return filespecNumber;
}

int EmbeddedFiles::attachFromFile(const std::u16string& path, std::u16string_view description,
                                  std::u16string_view displayName, int page)
{
    int size = 0;
    const std::unique_ptr<char[]> bytes = readWholeFile(path, size);
    if (!bytes || size <= 0) {
        std::string message = "Failed to read file that is to be attached.";
        if (getLastError() == winerr::OpenFailed)
            message += " " + notRegularFileMessage(toNarrow(path));
        throw Ex(kSrc, __LINE__, message);
    }
    const FileTimes times = fileTimes(toNarrow(path));
    const std::u16string name = displayName.empty() ? baseName(path) : std::u16string(displayName);
    return attach(bytes.get(), size, name, description, times.creation, times.modification, page);
}

FileTimes fileTimes(const std::string& path)
{
    FileTimes times;
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0)
        return times;
    if (st.stx_mask & STATX_MTIME)
        times.modification = static_cast<std::time_t>(st.stx_mtime.tv_sec);
    times.creation = (st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0
                         ? static_cast<std::time_t>(st.stx_btime.tv_sec)
                         : times.modification;
    return times;
}

std::unique_ptr<Tok> nameTreePairs(const PdfObjects& objects, const Tok* root, int rootNumber)
{
    std::unordered_set<int> seen;
    if (rootNumber > 0)
        seen.insert(rootNumber);
    std::vector<Entry> entries;
    gather(objects, root, seen, 0, entries);
    auto array = std::make_unique<Tok>(TokArray);
    for (Entry& e : entries) {
        array->push(std::move(e.key));
        array->push(std::move(e.value));
    }
    return array;
}
