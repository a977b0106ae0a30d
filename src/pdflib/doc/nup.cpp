// N-up sheets and stationery: pages redrawn as Form XObjects. applyNup lays several pages side by side
// on new sheets of a named paper size, which replace the page list; setStationery draws the first page
// of another file behind or over a range of pages.
#include "pdflib/doc/pdf.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/read/doclock.h"
#include "pdflib/read/pagesizes.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/read/xobjectdict.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kSrc = "pdf";

// What a page inherits from its /Pages ancestors (ISO 32000-1 7.7.3.4). Loading copied these into
// every old page already; left on the root, they would rotate, crop or resize the new sheets.
constexpr const char* kInheritable[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

// One n-up run: pages per sheet, the margin inside each cell and the sheet size, in points.
struct NupLayout {
    int perSheet = 1;
    int margin = 0;
    int sheetWidth = 0;
    int sheetHeight = 0;

    // 2 pages side by side, 4 in two rows of two, 8 in two rows of four; any other count shares one
    // cell covering the sheet.
    int columns() const noexcept { return perSheet == 2 || perSheet == 4 ? 2 : perSheet == 8 ? 4 : 1; }
    int rows() const noexcept { return perSheet == 4 || perSheet == 8 ? 2 : 1; }

    // Margins on both sides of a cell must leave some of it to draw in.
    bool leavesRoom() const noexcept
    {
        const double room = 2.0 * margin;
        return room < static_cast<double>(sheetWidth) / columns() && room < static_cast<double>(sheetHeight) / rows();
    }

    // The /Matrix that draws page i of the document (XObject `number`, `pageWidth` points wide) in
    // its cell, row 0 at the top: scaled to the cell's width less the margins, its lower-left corner
    // `margin` points inside the cell's. Only widths set the scale: a page taller than its cell after
    // scaling reaches beyond it.
    TokPtr placementMatrix(int i, int number, int pageWidth) const
    {
        const int cols = columns();
        const int cell = i % perSheet % (cols * rows());
        const int column = cell % cols;
        const int row = cell / cols;
        const double w = sheetWidth;
        const double h = sheetHeight;
        const double scale = w / (2.0 * cols * margin + w) * (w / std::max(pageWidth, 1) / cols);
        const double tx = column * w / cols + margin;
        const double ty = h - (row + 1) * h / rows() + margin;

        auto matrix = std::make_unique<Tok>(TokArray);
        matrix->push(Tok::newReal(scale));
        matrix->push(Tok::newInteger(0));
        matrix->push(Tok::newInteger(0));
        matrix->push(Tok::newReal(scale));
        matrix->push(Tok::newReal(tx));
        matrix->push(Tok::newReal(ty));
        matrix->setObjectNumber(number);
        return matrix;
    }
};

// A new empty sheet, the last kid of the page tree's root.
PageDict* addSheet(PdfMem& document, Tok* kids, const NupLayout& layout)
{
    PdfObjects& objects = document.objects;
    const int n = objects.nextNumber();
    auto sheet = std::make_unique<PageDict>(n, document.pages, layout.sheetWidth, layout.sheetHeight);
    sheet->table = &objects;
    sheet->modified = true;
    sheet->references = std::make_unique<TokVector>();
    sheet->references->collectReferences(sheet->value.get());
    auto* raw = static_cast<PageDict*>(objects.put(n, std::move(sheet)));
    objects.updateReferrers(n);
    auto kid = Tok::newRef(n);
    kid->objectNumber = document.pages;
    kids->push(std::move(kid));
    return raw;
}

// Replaces the document's pages by sheets of sheetWidth x sheetHeight points, each drawing up to
// perSheet old pages in order. Every form is made before the document changes, so a page whose
// content cannot be read ends the run with the document as it was.
NupLayout build(PdfMem& document, int sheetWidth, int sheetHeight, int perSheet, int margin, int borderThickness)
{
    const NupLayout layout{perSheet, margin, sheetWidth, sheetHeight};
    if (!layout.leavesRoom())
        throw Ex(kSrc, __LINE__, "margin leaves no room on the sheet");

    DocLock guard(document.lock);
    PdfObjects& objects = document.objects;
    // The sheets become kids of the root: a /Pages that names a page leaves nothing to hang them on.
    PdfObject* root = objects.get(document.pages);
    const Tok* rootType = root && root->isDictionary() ? root->value->get("/Type") : nullptr;
    if (!rootType || !rootType->isName("/Pages"))
        throw Ex(kSrc, __LINE__, "no page tree");

    const int pageCount = document.pageList.count();
    const int sheets = pageCount / perSheet + (pageCount % perSheet != 0 ? 1 : 0);
    // A sheet per group, and a form and a content stream per page.
    if (static_cast<long long>(objects.nextNumber()) + sheets + 2LL * pageCount > objects.limits().maxObjectNumber)
        throw Ex(kSrc, __LINE__, "too many objects for n-up sheets");

    std::vector<std::unique_ptr<XObjectDict>> forms;
    std::vector<int> widths;
    forms.reserve(static_cast<size_t>(pageCount));
    widths.reserve(static_cast<size_t>(pageCount));
    for (PageDict* page : document.pageList) {
        forms.push_back(XObjectDict::fromPage(*page, document, 0, page->width, page->height, borderThickness));
        widths.push_back(page->width);
    }

    Tok* rootValue = root->value.get();
    for (const char* key : kInheritable)
        objects.removeKey(root, rootValue, key);
    objects.setValue(root, rootValue, "/Kids", std::make_unique<Tok>(TokArray));
    objects.setValue(root, rootValue, "/Count", Tok::newInteger(sheets));
    Tok* kids = rootValue->get("/Kids");

    PageDict* sheet = nullptr;
    for (int i = 0; i < pageCount; ++i) {
        if (i % perSheet == 0)
            sheet = addSheet(document, kids, layout);
        const int n = objects.nextNumber();
        std::unique_ptr<XObjectDict>& form = forms[static_cast<size_t>(i)];
        form->value->add("/Matrix", layout.placementMatrix(i, n, widths[static_cast<size_t>(i)]));
        form->value->setObjectNumber(n);
        form->references = std::make_unique<TokVector>();
        form->references->collectReferences(form->value.get());
        form->modified = true;
        objects.put(n, std::move(form));
        objects.updateReferrers(n);
        document.appendToContents(n, sheet, true);
    }

    // The old pages go, and every reference to them with them: nothing may lead a later save back
    // into the old tree. A hostile tree may list a page twice (it is cut out once) or make the
    // catalog a page (it stays).
    std::vector<PageDict*> oldPages(document.pageList.begin(), document.pageList.end());
    document.pageList.truncate(0);
    objects.rebuildReferences();
    std::unordered_set<PageDict*> seen;
    for (PageDict* page : oldPages)
        if (seen.insert(page).second && page->objectNumber != document.catalog)
            objects.unlinkObject(page);

    if (!document.loadPageTree(document.pages))
        throw Ex(kSrc, __LINE__, "could not load pages tree");
    objects.rebuildReferences();
    // The table no longer matches the numbering of a previous save: the next one renumbers it.
    document.numbered = false;
    return layout;
}

} // namespace

bool Pdf::applyNup(const std::u16string& pageSize, int numPagesOnEachPage, int margin, int borderThickness)
{
    try {
        checkPermission(8, 8);
        if (numPagesOnEachPage < 1)
            throw Ex(kSrc, __LINE__, "invalid number of pages per sheet");
        if (margin < 0)
            throw Ex(kSrc, __LINE__, "invalid margin");
        int width = 0;
        int height = 0;
        if (!parsePageSize(pageSize.c_str(), numPagesOnEachPage, width, height))
            throw Ex(kSrc, __LINE__, "invalid page size");
        build(*document_, width, height, numPagesOnEachPage, margin, borderThickness);
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

bool Pdf::setStationery(const std::u16string& stationeryFile, int startPage, int endPage, bool ontop)
{
    try {
        checkPermission(8, 8);
        if (startPage < 0)
            throw Ex(kSrc, __LINE__, "invalid start page");
        if (endPage < -1)
            throw Ex(kSrc, __LINE__, "invalid end page");

        Pdf stationery;
        stationery.setInputLimits(limits_);
        if (!stationery.open(stationeryFile, passwordCallback_)) {
            // A damaged file has its message already; an unreadable one or a refused password has none.
            if (lastErrorMessage())
                return false;
            if (stationery.lastErrorCode() == PasswordRefused)
                throw Ex(kSrc, __LINE__, "the password of the stationery file was refused");
            throw Ex(kSrc, __LINE__, "could not open the stationery file " + toNarrow(stationeryFile));
        }
        if (stationery.getNumPages() == 0)
            throw Ex(kSrc, __LINE__, "the stationery file has no pages");

        // An empty range changes nothing, not even by an unused form.
        const int pageCount = getNumPages();
        const int last = endPage == -1 ? pageCount : std::min(endPage, pageCount);
        if (startPage >= last)
            return true;
        document_->applyStationery(*stationery.document(), startPage, last, ontop);
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
