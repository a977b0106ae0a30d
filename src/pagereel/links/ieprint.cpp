#include "pagereel/links/ieprint.h"

#include "base/diag.h"
#include "base/text.h"
#include "pagereel/links/linkrecord.h"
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

std::string markLinksScript(uint32_t startColor)
{
    // Runs in a world of its own: it shares the DOM with the page but none of its variables, so a
    // page cannot see or disturb it. Each byte of the colour is masked, so a counter past 24 bits
    // still gives a valid CSS colour. An empty anchor's marker is an inline block: a plain inline
    // span would ignore its width and show nothing to find.
    return formatText(R"JS((() => {
  const marker = '_X3498X';
  const hex = (v) => (v & 255).toString(16).padStart(2, '0');
  let colour = %u;
  const links = [];
  const spans = globalThis.rqLinkMarkers || [];
  for (const a of Array.from(document.getElementsByTagName('*'))) {
    if (a.tagName !== 'A' && a.tagName !== 'a') continue;
    const attribute = a.getAttribute('href');
    const href = attribute === null ? '' : (typeof a.href === 'string' ? a.href : attribute);
    const name = a.getAttribute('name') || '';
    if (href === '' && name === '') continue;
    const text = typeof a.innerText === 'string' ? a.innerText : (a.textContent || '');
    if (text.length > 500 || href.length > 500) continue;
    const parent = a.parentNode;
    if (!parent) continue;
    colour = (colour + 1) >>> 0;
    const span = document.createElement('span');
    span.style.border = '1px solid #' + hex(colour >>> 16) + hex(colour >>> 8) + hex(colour);
    if (text === '' && a.children.length === 0) {
      span.style.display = 'inline-block';
      span.style.width = '10px';
    }
    span.id = marker;
    parent.replaceChild(span, a);
    span.appendChild(a);
    spans.push(span);
    links.push({href, name, colour});
  }
  globalThis.rqLinkMarkers = spans;
  return {url: document.URL, links};
})())JS",
                      static_cast<unsigned>(startColor));
}

std::string removeMarkersScript()
{
    // The marks this world made; a world that lost them (a new one) falls back to the marker id.
    return R"JS((() => {
  const spans = globalThis.rqLinkMarkers ||
      Array.from(document.getElementsByTagName('span')).filter((s) => s.id === '_X3498X');
  delete globalThis.rqLinkMarkers;
  let removed = 0;
  for (const span of spans) {
    const parent = span.parentNode;
    if (!parent) continue;
    while (span.firstChild) parent.insertBefore(span.firstChild, span);
    parent.removeChild(span);
    ++removed;
  }
  return removed;
})())JS";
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
    if (!world_)
        world_ = browser_.createIsolatedWorld();
    std::optional<JsonValue> marked;
    if (world_)
        marked = browser_.evaluateInContext(*world_, markLinksScript(startColor));
    if (!marked || !marked->isObject()) {
        logScriptFailure(__LINE__, browser_.error());
        return false;
    }
    const std::string& pageUrl = (*marked)["url"].asString();
    bool hasBase = !pageBase(pageUrl).empty();
    for (const JsonValue& link : (*marked)["links"].items()) {
        std::string href = link["href"].asString();
        bool internal = isInternalLink(pageUrl, href);
        if (relativeOnly && hasBase)
            href = relativeHref(pageUrl, href);
        list.addLinkElement(href, link["name"].asString(), static_cast<uint32_t>(link["colour"].asInt()), internal);
    }
    linkCount_ = list.count();
    return saveLinksXml(list, printerName_, linksFileOnly_);
}

bool IePrint::removeBookmarkMarkers()
{
    if (!world_)
        world_ = browser_.createIsolatedWorld();
    std::optional<JsonValue> removed;
    if (world_)
        removed = browser_.evaluateInContext(*world_, removeMarkersScript());
    if (!removed) {
        logScriptFailure(__LINE__, browser_.error());
        return false;
    }
    return true;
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
    bool marked = links && collectLinks();
    if (links && !marked) {
        removeBookmarkMarkers();
        return std::nullopt;
    }
    // Written before every print, whatever comes of it; the printer side reads it.
    UserRegistryKey key = openUserRegistryKey(KEY_WRITE, u"Software\\Ravenquill\\");
    if (key) {
        DWORD one = 1;
        RegSetValueExW(key.key(), u"PSAPP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }
    std::optional<std::string> pdf = browser_.printToPdf(setup, timeoutMs);
    if (!pdf)
        outputDebugString("It fails.\n");
    // The marks go on every path: the page is as it was whether the print worked or not.
    if (marked && !removeBookmarkMarkers())
        return std::nullopt;
    return pdf;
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
