// EmbeddedFiles: attaches one file to a document, at document level (the catalog's name tree) or to
// one page (the page's own /Names): the name-tree entry, the filespec dictionary and the embedded file
// stream with its MIME type, dates, size and MD5 checksum.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <memory>

class PdfMem;
class PdfObject;
class PdfObjects;
class Tok;

class EmbeddedFiles {
public:
    // The longest display name, in UTF-16 units; longer names are refused.
    static constexpr size_t kMaxDisplayName = 511;

    explicit EmbeddedFiles(PdfMem& document) noexcept
        : document(&document)
    {
    }

    PdfMem* document;
    // The new entry's key is the file name, replacing an entry of the same key; existing keys are
    // left as they are. Otherwise every key becomes the entry's position, "0000000" and up.
    bool keyByName = false;
    // The file's /AFRelationship, a PDF name with its "/".
    std::string relationship = "/Alternative";
    // The document's PDF/A part: at 3 the catalog's /AF lists every attached file.
    int pdfaPart = 0;

    // Whether `name` (with its "/") is one of the /AFRelationship values a file may carry.
    static bool isKnownRelationship(std::string_view name) noexcept;
    // Throws Ex unless `relationship` is one of them.
    void checkRelationship() const;

    // The /Names array of the embedded-files tree of the catalog (page 0) or of page n (1-based),
    // created when missing. A tree with /Kids is gathered into that one array first, every leaf in
    // order, so that an edit never loses an entry. Throws Ex "No catalog object", "Not enough pages".
    Tok* getNameTree(int page);

    // Attaches `size` bytes as `name`; a time of 0 leaves its date out. Returns the number of the new
    // filespec dictionary.
    int attach(const void* bytes, int size, std::u16string_view name, std::u16string_view description,
               std::time_t creationTime, std::time_t modificationTime, int page);

    // Attaches the file at `path` with its dates; the display name defaults to the path's file name.
    // Throws Ex "Failed to read file that is to be attached." for a missing, unreadable or empty file.
    int attachFromFile(const std::u16string& path, std::u16string_view description, std::u16string_view displayName,
                       int page);

private:
    struct TreeSlot {
        PdfObject* holder = nullptr; // the object whose value holds the /EmbeddedFiles dictionary
        Tok* root = nullptr;         // the /EmbeddedFiles dictionary
    };
    TreeSlot findTree(int page);
};

// The creation time of a file (its birth time where the file system records one, else its last
// modification) and its last modification; 0 for what cannot be read.
struct FileTimes {
    std::time_t creation = 0;
    std::time_t modification = 0;
};
FileTimes fileTimes(const std::string& path);

// The key/value pairs of the name tree whose root is `root`, copied from every leaf in the tree's
// order into one new array (key, value, key, value, ...), the tree left as it is. `rootNumber` is the
// root's object number when it is an object of its own (0 when held directly). Kids met twice are
// skipped, so a /Kids cycle ends.
std::unique_ptr<Tok> nameTreePairs(const PdfObjects& objects, const Tok* root, int rootNumber);
