#include "pagereel/links/ieprint.h"

#include "base/diag.h"
#include "base/text.h"
#include "pagereel/links/linkrecord.h"
#include "pdflib/doc/links.h"
#include "platform/process/console.h"
#include "printjob/appdata.h"
#include "printjob/printers.h"
#include "printjob/userhive.h"
#include "printjob/utilities.h"

#include <cstdlib>

namespace {

constexpr DWORD kDefaultStartColor = 0xFDFAF1;
constexpr unsigned kScriptFailure = 0x80004005; // what a failed DOM call reports (E_FAIL)
constexpr UINT kServiceNotification = 0x00200000;

void logScriptFailure(int line, const std::string& reason)
{
    logError(__FILE__, line, formatWString("COM error 0x%x\n. %s", kScriptFailure, reason.c_str()));
}

} // namespace

std::string collectLinksScript(uint32_t startColor)
{
    // Runs in a world of its own: it shares the DOM with the page but none of its variables, so a
    // page cannot see or disturb it. It only reads: the page is printed exactly as the browser lays
    // it out, and the browser's printout carries each anchor's link at the anchor's own boxes, so no
    // border has to be painted for the printer side to find them. Nothing changes the page between
    // two reads of innerText, so the layout it needs is made once for the whole walk. Every anchor
    // still takes the next number after `startColor`, which the list gives as its id.
    return formatText(R"JS((() => {
  let id = %u;
  const links = [];
  for (const a of Array.from(document.getElementsByTagName('*'))) {
    if (a.tagName !== 'A' && a.tagName !== 'a') continue;
    const attribute = a.getAttribute('href');
    const href = attribute === null ? '' : (typeof a.href === 'string' ? a.href : attribute);
    const name = a.getAttribute('name') || '';
    if (href === '' && name === '') continue;
    const text = typeof a.innerText === 'string' ? a.innerText : (a.textContent || '');
    if (text.length > 500 || href.length > 500) continue;
    id = (id + 1) >>> 0;
    links.push({href, name, id});
  }
  return {url: document.URL, links};
})())JS",
                      static_cast<unsigned>(startColor));
}

IePrint::IePrint(Browser& browser, std::u16string printerName, bool linksFileOnly)
    : browser_(browser), printerName_(std::move(printerName)), linksFileOnly_(linksFileOnly)
{
}

bool IePrint::collectLinks()
{
    LinksDocument list;
    PrinterSettings settings(printerName_);
    DWORD startColor = readPrinterDword(settings, u"startColor").value_or(kDefaultStartColor);
    bool relativeOnly = readPrinterDword(settings, u"relativeUrlsOnly").value_or(0) != 0;
    if (!list.valid())
        return false;
    std::optional<JsonValue> found = browser_.evaluateIsolated(collectLinksScript(startColor));
    if (!found || !found->isObject()) {
        logScriptFailure(__LINE__, browser_.error());
        return false;
    }
    const std::string& pageUrl = (*found)["url"].asString();
    bool hasBase = !pageBase(pageUrl).empty();
    for (const JsonValue& link : (*found)["links"].items()) {
        std::string href = link["href"].asString();
        bool internal = isInternalLink(pageUrl, href);
        if (relativeOnly && hasBase)
            href = relativeHref(pageUrl, href);
        list.addLinkElement(href, link["name"].asString(), static_cast<uint32_t>(link["id"].asInt()), internal);
    }
    linkCount_ = list.count();
    return saveLinksXml(list, printerName_, linksFileOnly_);
}

bool IePrint::saveLinksXml(const LinksDocument& list, const std::u16string& printerName, bool linksFileOnly)
{
    PrinterSettings settings(printerName);
    if (!linksFileOnly) {
        settings.deleteValue(LinksDocument::xmlValueName);
        settings.deleteValue(LinksDocument::fileValueName);
    }
    if (list.count() == 0)
        return true;
    if (!linksFileOnly && settings.setString(LinksDocument::xmlValueName, toWide(list.getBookmarkString())))
        return true;
    std::u16string folder = getAppDataFolder();
    if (folder.empty()) {
        showLastErrorBox(u"Error getting application directory for xml", kServiceNotification);
        return false;
    }
    std::u16string path = folder + u"/" + toWide(LinksDocument::fileName);
    if (!list.save(toNarrow(path))) {
        logError(__FILE__, __LINE__, formatWString("COM error 0x%x\n. %s", kScriptFailure, "cannot write the links file"));
        return false;
    }
    if (!linksFileOnly && !settings.setString(LinksDocument::fileValueName, path)) {
        showLastErrorBox(u"Error writing filename to registry", MB_ICONERROR);
        return false;
    }
    return true;
}

std::optional<std::string> IePrint::printWithTemplate(bool links, const PrintSetup& setup, int timeoutMs)
{
    if (links && !collectLinks())
        return std::nullopt;
    // Written before every print, whatever comes of it; the printer side reads it.
    UserRegistryKey key = openUserRegistryKey(KEY_WRITE, u"Software\\Ravenquill\\");
    if (key) {
        DWORD one = 1;
        RegSetValueExW(key.key(), u"PSAPP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }
    std::optional<std::string> pdf = browser_.printToPdf(setup, timeoutMs);
    if (!pdf) {
        outputDebugString("It fails.\n");
        return std::nullopt;
    }
    if (links)
        return pdf;
    // The browser links every anchor of its printout by itself; a job without links gets none.
    std::string reason;
    std::optional<std::string> plain = withoutLinkAnnotations(*pdf, reason);
    if (!plain)
        logError(__FILE__, __LINE__, toWide("Cannot take the links out of the printout: " + reason));
    return plain;
}

void applyRegistryValueLimitSetting()
{
    const char* text = std::getenv("RAVENQUILL_REGISTRY_VALUE_LIMIT");
    if (!text || !*text)
        return;
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(text, &end, 10);
    if (*end != '\0' || bytes == 0 || bytes >= REG_DEFAULT_MAX_VALUE_SIZE)
        return;
    setRegistryMaxValueSize(static_cast<DWORD>(bytes));
}
