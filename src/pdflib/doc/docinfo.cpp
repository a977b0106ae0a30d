// The document information dictionary (/Info) of the facade's document: one entry from the caller,
// and the producer, title and dates stamped before a save.
#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/pdfmem.h"

#include <array>

namespace {

constexpr const char* kSrc = "pdf";

// The keys a caller may set without force.
constexpr std::array<std::u16string_view, 6> kStandardKeys = {u"Author",   u"Title",        u"Subject",
                                                               u"Keywords", u"CreationDate", u"ModDate"};

bool isStandardKey(std::u16string_view name) noexcept
{
    for (const auto key : kStandardKeys)
        if (name == key)
            return true;
    return false;
}

// The /Info object; null when the document has none and `create` is false.
PdfObject* infoObject(PdfMem& doc, bool create)
{
    if (!doc.getInfoDict(create))
        return nullptr;
    return doc.objects.get(doc.info);
}

// Sets `key` to `value` as a text string (UTF-16BE when a character needs it); an empty value removes
// the key.
void putInfoText(PdfMem& doc, PdfObject& info, std::string_view key, std::u16string_view value)
{
    if (value.empty())
        doc.objects.removeKey(&info, info.value.get(), key);
    else
        doc.objects.setValue(&info, info.value.get(), key, Tok::newTextString(value));
}

} // namespace

bool Pdf::setDocInfo(const std::u16string& name, const std::u16string& value, bool force)
{
    if (!force && !isStandardKey(name))
        return false;
    try {
        checkPermission(8, 8);
        std::u16string_view bare = name;
        if (!bare.empty() && bare.front() == u'/')
            bare.remove_prefix(1);
        if (bare.empty())
            throw Ex(kSrc, __LINE__, "empty document information key");
        // Caller text becomes a name with #xx escapes where a byte cannot stand in a name as it is.
        const TokPtr key = Tok::newNameW(bare);
        PdfMem& doc = *document_;
        PdfObject* info = infoObject(doc, true);
        if (!info)
            throw Ex(kSrc, __LINE__, "no document information dictionary");
        putInfoText(doc, *info, key->textView(), value);
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

bool Pdf::setProducerInfo(const std::u16string& title)
{
    try {
        if (!document_)
            return false;
        PdfMem& doc = *document_;
        // A document without /Info gets none here: the stamp changes what exists, and no more.
        PdfObject* info = infoObject(doc, false);
        if (!info)
            return false;
        // Part of every save rather than an edit of the caller's: no permission check.
        putInfoText(doc, *info, "/Creator", kProductBanner);
        putInfoText(doc, *info, "/Producer", kProductBanner);
        if (!title.empty() && getInfoString("/Title").empty())
            putInfoText(doc, *info, "/Title", title + u" - " + kProductBanner);
        const std::u16string now = toWide(PdfDate(currentTime()).text());
        if (getInfoString("/CreationDate").empty())
            putInfoText(doc, *info, "/CreationDate", now);
        putInfoText(doc, *info, "/ModDate", now);
        updateXmpMetadata();
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

std::u16string Pdf::getInfoString(std::string_view key) const
{
    if (!document_)
        return {};
    try {
        const Tok* dict = document_->getInfoDict(false);
        if (!dict)
            return {};
        std::string name;
        if (!key.starts_with('/'))
            name += '/';
        name += key;
        const Tok* value = dict->get(name);
        if (value && value->kind == TokRef)
            value = document_->objects.getValue(value->intValue);
        if (!value || value->kind != TokString)
            return {};
        return PdfString::toWide(value->textView());
    } catch (const std::exception&) {
        // A string the parser let through but that does not decode reads as no text.
        return {};
    }
}
