// Page operations of the facade: deleting and adding pages, and comparing two files.
#include "pdflib/doc/pdf.h"

#include "base/ex.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/read/pdfmem.h"

namespace {
constexpr const char* kSrc = "pdf";
}

bool Pdf::deletePage(int n)
{
    try {
        checkPermission(8, 1024);
        document_->deletePage(n);
        document_->numbered = false;
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

bool Pdf::addPage(int width, int height, const void* content, int length)
{
    const bool created = !document_;
    PdfObject* page = nullptr;
    PdfObject* stream = nullptr;
    try {
        if (created)
            document_ = std::make_unique<PdfMem>(limits_);
        PdfMem& doc = *document_;
        PdfObject* root = doc.objects.get(doc.pages);
        if (!root || !root->isDictionary())
            throw Ex(kSrc, __LINE__, "expected pagesOb");
        // A full save rebuilds the page tree from the page list, but an incremental update (the only
        // save of a signed document) writes the root as it stands: a root that is itself a page would
        // carry the new page in a /Kids no reader looks at.
        if (const Tok* type = root->value->get("/Type"); doc.isSigned() && !(type && type->isName("/Pages")))
            throw Ex(kSrc, __LINE__, "cannot add a page: the page tree's root is a page, and a signed document "
                                     "is only saved as an incremental update");

        const int n = doc.objects.nextNumber();
        page = doc.objects.put(n, std::make_unique<PageDict>(n, doc.pages, width, height));
        page->modified = true;
        auto* pageDict = static_cast<PageDict*>(page);
        pageDict->table = &doc.objects;
        page->relistReferences();

        if (content && length > 0) {
            const int s = doc.objects.count();
            stream = doc.objects.put(s, StreamDict::fromData(s, content, length));
            stream->modified = true;
            doc.objects.appendRefToArray(n, "/Contents", s);
            pageDict->contents = page->value->get("/Contents");
        }
        doc.objects.updateReferrers(n);
        doc.objects.appendRefToArray(doc.pages, "/Kids", n);
        doc.objects.incrementCount(doc.pages);
        doc.pageList.push(pageDict);
        return true;
    } catch (const std::exception& e) {
        failWith(e);
        // A page that could not be added leaves the caller's document as it was; a document made
        // for this page alone goes with it.
        if (created) {
            document_.reset();
        } else if (document_) {
            PdfMem& doc = *document_;
            if (stream)
                doc.objects.unlinkObject(stream);
            if (page) {
                for (int i = doc.pageList.count() - 1; i >= 0; --i)
                    if (doc.pageList[i] == page)
                        doc.pageList.removeAt(i);
                doc.objects.unlinkObject(page);
            }
        }
        return false;
    }
}

bool Pdf::arePdfsMaybeEqual(const std::u16string& path1, const std::u16string& path2)
{
    setLastErrorMessage(std::nullopt);
    try {
        Pdf first, second;
        first.setLimits(limits_);
        second.setLimits(limits_);
        if (!first.open(path1, nullptr) || !second.open(path2, nullptr))
            return false;
        return first.document_->isMaybeEqual(*second.document_);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
