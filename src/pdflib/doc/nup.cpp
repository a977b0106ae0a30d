// N-up sheets and stationery: pages redrawn as Form XObjects. applyNup lays several pages side by side
// on new sheets of a named paper size, which replace the page list; setStationery draws the first page
// of another file behind or over a range of pages.
#include "pdflib/doc/pdf.h"

#include "base/ex.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/model/tokwriter.h"
#include "pdflib/read/doclock.h"
#include "pdflib/read/pagesizes.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/read/xobjectdict.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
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

    // Where page i of the document (`pageWidth` points wide) goes, row 0 at the top: scaled to the
    // cell's width less the margins, its lower-left corner `margin` points inside the cell's. Only
    // widths set the scale: a page taller than its cell after scaling reaches beyond it.
    struct Placement {
        double scale = 1;
        double tx = 0;
        double ty = 0;
    };
    Placement placement(int i, int pageWidth) const noexcept
    {
        const int cols = columns();
        const int cell = i % perSheet % (cols * rows());
        const int column = cell % cols;
        const int row = cell / cols;
        const double w = sheetWidth;
        const double h = sheetHeight;
        return {w / (2.0 * cols * margin + w) * (w / std::max(pageWidth, 1) / cols), column * w / cols + margin,
                h - (row + 1) * h / rows() + margin};
    }

    // The placement as the /Matrix of the form (XObject `number`) that draws page i.
    TokPtr placementMatrix(int i, int number, int pageWidth) const
    {
        const Placement p = placement(i, pageWidth);
        auto matrix = std::make_unique<Tok>(TokArray);
        matrix->push(Tok::newReal(p.scale));
        matrix->push(Tok::newInteger(0));
        matrix->push(Tok::newInteger(0));
        matrix->push(Tok::newReal(p.scale));
        matrix->push(Tok::newReal(p.tx));
        matrix->push(Tok::newReal(p.ty));
        matrix->setObjectNumber(number);
        return matrix;
    }

    // The same placement as sheet content around a form drawn in several cells, which a /Matrix of
    // the form itself cannot serve: the numbers as the /Matrix would give them.
    std::string placedDo(int i, int pageWidth, const std::string& name) const
    {
        const Placement p = placement(i, pageWidth);
        const std::string s = formatFixed3(p.scale);
        return "q " + s + " 0 0 " + s + " " + formatFixed3(p.tx) + " " + formatFixed3(p.ty) + " cm " + name +
            " Do Q\n";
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
    sheet->relistReferences();
    auto* raw = static_cast<PageDict*>(objects.put(n, std::move(sheet)));
    objects.updateReferrers(n);
    auto kid = Tok::newRef(n);
    kid->objectNumber = document.pages;
    kids->push(std::move(kid));
    return raw;
}

// The forms of one run, one per distinct drawing. Pages whose content is the same streams, framed by
// the same box and drawn with the same resources, draw the same: a stream that many pages list, or a
// page the tree lists many times, is then decoded and compressed once and its form drawn in every
// cell, rather than a copy per cell that a small bomb would multiply.
struct NupForms {
    std::vector<std::unique_ptr<XObjectDict>> forms;
    std::vector<size_t> formOfPage; // an index into forms for each page of the page list
    std::vector<int> uses;          // how many cells each form is drawn in
};

// What makes two pages draw alike: their content streams, their box (origin and size) and their
// resources as written.
std::string formKey(const PageDict& page, const PdfObjects& objects)
{
    Vector<int> streams(10);
    XObjectDict::contentStreams(page, objects, streams);
    std::string key;
    for (int n : streams)
        key += std::to_string(n) + ' ';
    key += '|';
    for (double v : {page.leftReal, page.bottomReal, static_cast<double>(page.width), static_cast<double>(page.height)})
        key += formatReal(v) + ' ';
    key += '|';
    if (const Tok* resources = page.value ? page.value->get("/Resources") : nullptr) {
        MemBuffer text;
        TokWriter(text).write(resources);
        key.append(text.view());
    }
    return key;
}

NupForms makeForms(PdfMem& document, int borderThickness)
{
    NupForms made;
    std::unordered_map<std::string, size_t> byKey;
    for (PageDict* page : document.pageList) {
        const auto [it, added] = byKey.try_emplace(formKey(*page, document.objects), made.forms.size());
        if (added) {
            made.forms.push_back(XObjectDict::fromPage(*page, document, 0, page->width, page->height, borderThickness));
            made.uses.push_back(0);
        }
        made.formOfPage.push_back(it->second);
        ++made.uses[it->second];
    }
    return made;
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

    NupForms forms = makeForms(document, borderThickness);

    Tok* rootValue = root->value.get();
    for (const char* key : kInheritable)
        objects.removeKey(root, rootValue, key);
    objects.setValue(root, rootValue, "/Kids", std::make_unique<Tok>(TokArray));
    objects.setValue(root, rootValue, "/Count", Tok::newInteger(sheets));
    Tok* kids = rootValue->get("/Kids");

    std::vector<int> numbers(forms.forms.size(), 0);
    PageDict* sheet = nullptr;
    for (int i = 0; i < pageCount; ++i) {
        if (i % perSheet == 0)
            sheet = addSheet(document, kids, layout);
        const size_t f = forms.formOfPage[static_cast<size_t>(i)];
        const int width = document.pageList[i]->width;
        const bool shared = forms.uses[f] > 1;
        if (numbers[f] == 0) {
            const int n = objects.nextNumber();
            XObjectDict& form = *forms.forms[f];
            if (!shared)
                form.value->add("/Matrix", layout.placementMatrix(i, n, width));
            form.value->setObjectNumber(n);
            form.relistReferences();
            form.modified = true;
            objects.put(n, std::move(forms.forms[f]));
            objects.updateReferrers(n);
            numbers[f] = n;
        }
        if (!shared) {
            document.appendToContents(numbers[f], sheet, true);
        } else {
            std::string name;
            document.addXObjectResource(numbers[f], sheet, nullptr, &name);
            std::string content = " ";
            content += layout.placedDo(i, width, name);
            document.addContentStream(sheet, true, content);
        }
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
        stationery.setLimits(limits_);
        if (!stationery.open(stationeryFile, passwordCallback_)) {
            // An unreadable file or a refused password gets a message that names the stationery; a
            // damaged file's own message stands.
            if (stationery.lastErrorCode() == PasswordRefused)
                throw Ex(kSrc, __LINE__, "the password of the stationery file was refused");
            if (stationery.lastErrorCode() == CannotRead)
                throw Ex(kSrc, __LINE__,
                         "could not open the stationery file " + toNarrow(stationeryFile) +
                             (getLastError() == winerr::OpenFailed ? ": not a regular file" : ""));
            return failLike(stationery);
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
