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
    PdfObject* node = nullptr;
    try {
        if (created)
            document_ = std::make_unique<PdfMem>(limits_);
        PdfMem& doc = *document_;
        PdfObject* root = doc.objects.get(doc.pages);
        if (!root || !root->isDictionary())
            throw Ex(kSrc, __LINE__, "expected pagesOb");
        // A signed document changes only by incremental updates, which leave what its signer made as
        // it was: its page tree takes a page only where its root is a /Pages node already.
        if (const Tok* type = root->value->get("/Type"); doc.isSigned() && !(type && type->isName("/Pages")))
            throw Ex(kSrc, __LINE__, "cannot add a page: the page tree's root is a page, and a signed document "
                                     "is only saved as an incremental update");

        // A catalog whose /Pages names a page gets a /Pages node over that page, so that the new page
        // has a tree to join whatever the next save is. Written as it stood, the page would carry the
        // new one in a /Kids no reader looks at: an update (or a full save of a table an update
        // numbered) lost the page, and a full save wrote a page with /Kids.
        PdfObject* catalog = nullptr;
        int parent = doc.pages;
        if (root->kind == PdfObject::Page) {
            catalog = doc.objects.get(doc.catalog);
            if (!catalog || !catalog->isDictionary())
                throw Ex(kSrc, __LINE__, "no catalog");
            parent = doc.objects.nextNumber();
            auto value = std::make_unique<Tok>(TokDict, parent);
            value->addName("/Type", "/Pages");
            auto kids = std::make_unique<Tok>(TokArray, parent);
            auto kid = Tok::newRef(doc.pages);
            kid->objectNumber = parent;
            kids->push(std::move(kid));
            value->add("/Kids", std::move(kids));
            value->addInteger("/Count", 1);
            node = doc.objects.put(parent, std::make_unique<PdfObject>(parent, std::move(value)));
            node->modified = true;
            node->relistReferences();
            doc.objects.updateReferrers(parent);
        }

        const int n = doc.objects.nextNumber();
        page = doc.objects.put(n, std::make_unique<PageDict>(n, parent, width, height));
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
        doc.objects.appendRefToArray(parent, "/Kids", n);
        doc.objects.incrementCount(parent);
        doc.pageList.push(pageDict);
        if (node) {
            // Last, as these are what is undone by hand: the catalog names the node, and the old
            // root takes it as its /Parent.
            const int oldRoot = doc.pages;
            doc.objects.setRef(catalog, catalog->value.get(), "/Pages", parent);
            try {
                doc.objects.setRef(root, root->value.get(), "/Parent", parent);
            } catch (...) {
                doc.objects.setRef(catalog, catalog->value.get(), "/Pages", oldRoot);
                throw;
            }
            doc.pages = parent;
        }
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
            if (node)
                doc.objects.unlinkObject(node);
        }
        return false;
    }
}

bool Pdf::arePdfsMaybeEqual(const std::u16string& path1, const std::u16string& path2)
{
    setErrorMessage(std::nullopt);
    try {
        Pdf first, second;
        first.setLimits(limits_);
        second.setLimits(limits_);
        if (!first.open(path1, nullptr))
            return failLike(first);
        if (!second.open(path2, nullptr))
            return failLike(second);
        return first.document_->isMaybeEqual(*second.document_);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
