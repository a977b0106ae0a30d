#include "server/cpdf.h"

#include "server/converter.h"
#include "server/converterclass.h"

#include "base/caller.h"
#include "base/diag.h"
#include "base/files.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/security/standardcrypt.h"
#include "platform/registry/registry.h"
#include "printjob/appdata.h"
#include "printjob/utilities.h"

#include <cstdio>
#include <filesystem>

namespace ravenhost {

namespace {

constexpr const char* kSrc = "cpdf";

// The failure log's name: at most 520 bytes of the machine's "logFile" value, empty without one.
std::u16string readLogFileName()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char16_t buffer[261] = {};
    DWORD type = 0;
    DWORD size = 520;
    const LONG rc = RegQueryValueExW(key, u"logFile", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    std::u16string name(buffer, size / sizeof(char16_t));
    if (const size_t end = name.find(u'\0'); end != std::u16string::npos)
        name.resize(end);
    return name;
}

// Creates a new, empty file "<folder>/tmp<n>.pdf" (n from 0 to 32767) that did not exist before, so
// two conversions never share one; empty when no free name turns up.
std::u16string createTemporaryPdf(const std::u16string& folder)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint16_t random = 0;
        fillRandom(&random, sizeof random);
        const std::string name = toNarrow(folder) + "/tmp" + std::to_string(random & 0x7FFF) + ".pdf";
        if (FILE* f = std::fopen(name.c_str(), "wbx")) {
            std::fclose(f);
            return toWide(name);
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

} // namespace

int32_t makeEncryptFlags40(int32_t print, int32_t change, int32_t copy, int32_t addnotes) noexcept
{
    int32_t flags = -64; // 0xFFFFFFC0
    if (print)
        flags |= 4;
    if (change)
        flags |= 8;
    if (copy)
        flags |= 16;
    if (addnotes)
        flags |= 32;
    return flags;
}

int32_t makeEncryptFlags128(int32_t print, int32_t change, int32_t copyAndExtract, int32_t addnotes,
                            int32_t formFillOrSign, int32_t extractAccessibility, int32_t assemble,
                            int32_t hiResPrint) noexcept
{
    int32_t flags = makeEncryptFlags40(print, change, copyAndExtract, addnotes) & ~0xF00; // 0xFFFFF0C0
    const int32_t more[] = {formFillOrSign, extractAccessibility, assemble, hiResPrint};
    for (int i = 0; i < 4; ++i)
        if (more[i])
            flags |= 256 << i;
    return flags;
}

std::u16string trimBlanks(std::u16string_view text)
{
    constexpr std::u16string_view blanks = u"\r\n\t ";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::u16string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(blanks);
    return std::u16string(text.substr(first, last - first + 1));
}

CPdf::CPdf() : document_(std::make_unique<Pdf>()), logFile_(readLogFileName()) {}

CPdf::~CPdf() = default;

void CPdf::logFailure(std::string_view logName, const std::u16string* detail) const
{
    if (!logFile_.empty()) {
        // The failure log is the machine's, named by its administrator: written with the server's
        // own rights whichever caller failed. Its folder may be shared: a link planted there is not
        // written through.
        ActAsProcess self;
        appendToFile(toNarrow(logFile_), std::string(logName) + '\n');
    }
    if (!logName.empty())
        outputDebugString(logName);
    if (const auto message = document_->errorMessage(); message && !message->empty())
        outputDebugString(toNarrow(*message));
    if (detail && !detail->empty())
        outputDebugString(toNarrow(*detail));
}

int32_t CPdf::report(bool ok, std::string_view logName)
{
    if (ok)
        return 1;
    logFailure(logName);
    return 0;
}

int32_t CPdf::fail(std::u16string message, std::string_view logName)
{
    document_->setErrorMessage(std::move(message));
    logFailure(logName);
    return 0;
}

int32_t CPdf::open(const BSTR& fileName) { return report(document_->open(fileName, nullptr), "open"); }

int32_t CPdf::saveAs(const BSTR& fileName)
{
    if (!document_->document())
        return fail(u"Cant save PDF object to a file as its empty", "saveAs");
    return report(document_->saveAs(fileName, nullptr, 0), "saveAs");
}

int32_t CPdf::append(const BSTR& fileName)
{
    return report(document_->append(fileName, nullptr, u""), "append");
}

int32_t CPdf::deletePage(int32_t pageNum) { return report(document_->deletePage(pageNum), "deletePage"); }

int32_t CPdf::getNumPages() const noexcept { return document_->getNumPages(); }

int32_t CPdf::setStationery(const BSTR& stationeryFile, int32_t startPage, int32_t endPage, int32_t ontop)
{
    return report(document_->setStationery(stationeryFile, startPage, endPage, ontop != 0), "setStationery");
}

std::optional<BSTR> CPdf::getErrorMessage() const
{
    return document_->errorMessage();
}

int32_t CPdf::applyNup(const BSTR& pageSize, int32_t numPagesOnEachPage, int32_t margin, int32_t borderThickness)
{
    return report(document_->applyNup(pageSize, numPagesOnEachPage, margin, borderThickness), "applyNup");
}

int32_t CPdf::saveWithSecurity(const BSTR& fileName, const BSTR& userPass, const BSTR& ownerPass, int32_t flags,
                               int32_t keysizeInBits)
{
    bool saved = false;
    try {
        StandardPdfCrypt handler(userPass, ownerPass, flags, keysizeInBits == 40 ? 5 : 16, u"rc4");
        saved = document_->saveAs(fileName, &handler, 0);
    } catch (const std::exception& e) {
        saved = document_->failWith(e);
    }
    return report(saved, "saveWithSecurity");
}

int32_t CPdf::setDocInfo(const BSTR& name, const BSTR& value)
{
    return report(document_->setDocInfo(name, value, false), "setDocInfo");
}

int32_t CPdf::arePdfsMaybeEqual(const BSTR& f1, const BSTR& f2)
{
    return document_->arePdfsMaybeEqual(f1, f2) ? 1 : 0;
}

VARIANT_BOOL CPdf::addPage(int32_t width, int32_t height)
{
    return document_->addPage(width, height, nullptr, 0) ? 1 : 0;
}

int32_t CPdf::convertThenAppend(const BSTR& inFile, const ObjectRef& conv, HRESULT& hr)
{
    hr = S_OK;
    if (!conv)
        return fail(u"invalid parameter, null Converter object", "convertThenAppend");
    Cconverter* converter = converterOf(conv);
    if (!converter)
        return fail(u"Unable to create Cconverter object, QueryInterface failed", "convertThenAppend");

    const std::u16string name = createTemporaryPdf(getAppDataFolder());
    if (name.empty())
        return fail(u"Unable to create a temporary file in the application-data folder", "convertThenAppend");
    // The converter's reason is logged on this thread; this object's caller asks this object. The
    // converter may be another client's too, so its own text could be a later call's.
    ErrorTextCapture logged;
    int32_t result = converter->convert(inFile, name, converter->doPostProcessing());
    if (result == 0) {
        document_->setErrorMessage(toWide(logged.text()));
    } else if (!document_->append(name, nullptr, u"")) {
        result = 0;
        logFailure("convertThenAppend");
    }
    std::error_code ignored;
    std::filesystem::remove(toNarrow(name), ignored);
    return result != 0 ? 1 : 0;
}

int32_t CPdf::addImage()
{
    const std::u16string text = u"not currently supported in this version of Ravenquill SDK";
    // What the error log says is this failure's message: it sets none of its own, and an older
    // failure's message must not stand for it.
    ErrorTextCapture logged;
    // No system call failed: the line carries no system text of an earlier call.
    setLastError(0);
    logError(kSrc, 860, text);
    document_->setErrorMessage(toWide(logged.text()));
    logFailure("addImage", &text);
    return 0;
}

} // namespace ravenhost
