// Appending another file to the facade's document: the file is opened by a second facade with the
// same password callback, then merged (merge.cpp).
#include "pdflib/doc/pdf.h"

#include "base/ex.h"
#include "base/files.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/read/pdfmem.h"

namespace {

constexpr const char* kSrc = "pdf";

// The file name of a path without its folder and extension: the default bookmark title.
std::u16string baseTitle(const std::u16string& path)
{
    const size_t slash = path.find_last_of(u"/\\");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    if (const size_t dot = name.rfind(u'.'); dot != std::u16string::npos && dot > 0)
        name.resize(dot);
    return name;
}

} // namespace

bool Pdf::append(const std::string& path, PasswordCallback* callback, const std::u16string& title)
{
    return append(toWide(path), callback, title);
}

bool Pdf::append(const std::u16string& path, PasswordCallback* callback, const std::u16string& title)
{
    if (!document_)
        return open(path, callback);
    setErrorMessage(std::nullopt);
    try {
        // The open says why it failed: the file cannot be read, needs a password, or is damaged.
        Pdf other;
        other.setLimits(limits_);
        if (!other.open(path, callback))
            return failLike(other);
        other.checkPermission(8, 8);
        return appendDocument(other.document(), title.empty() ? baseTitle(path) : title);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

bool Pdf::appendDocument(PdfMem* other, const std::u16string& title)
{
    try {
        checkPermission(8, 8);
        if (!other)
            throw Ex(kSrc, __LINE__, "no document to append");
        if (other == document_.get())
            throw Ex(kSrc, __LINE__, "cannot append a document to itself");
        PdfMem& doc = *document_;
        if (doc.isSigned())
            return appendIncremental(doc, *other);
        return appendRebuilt(doc, *other, title);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
