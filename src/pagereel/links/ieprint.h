// One print of the page loaded in the browser control: the links pass before it (the page's anchors
// and named anchors listed for the printer side, the page left as it is) and the print itself, whose
// link annotations stay only when links are wanted.
#pragma once

#include "pagereel/links/linksdocument.h"
#include "platform/browser/browser.h"

#include <optional>
#include <string>

class IePrint {
public:
    // `linksFileOnly`: the list goes only to "links.xml", the printer key is left alone.
    IePrint(Browser& browser, std::u16string printerName, bool linksFileOnly = false);

    // Links pass (when wanted), `PSAPP` = 1 in the product key, the page printed on `setup`; without
    // links the printout's link annotations are taken out. The printout's bytes, or nothing after a
    // failure (logged, or the browser's error()).
    std::optional<std::string> printWithTemplate(bool links, const PrintSetup& setup, int timeoutMs);

    // Lists the page's anchors for the printer without changing the page. False after a failure
    // that logError recorded.
    bool collectLinks();

    // Stores the list: as `LinksXml` in the printer key, or, when that value cannot be written (or
    // only the file is wanted), in "links.xml" of the user's application folder, with its path as
    // `LinksFilename`. An empty list stores nothing (and, unless only the file is wanted, leaves
    // neither value behind).
    static bool saveLinksXml(const LinksDocument& list, const std::u16string& printerName, bool linksFileOnly);

    int linkCount() const noexcept { return linkCount_; }

private:
    Browser& browser_;
    std::u16string printerName_;
    bool linksFileOnly_;
    int linkCount_ = 0;
};

// The script that lists the anchors, numbered from the one after `startColor`.
std::string collectLinksScript(uint32_t startColor);

// A process's registry values may be limited below the registry's own maximum by the
// environment's RAVENQUILL_REGISTRY_VALUE_LIMIT (bytes): tests make the links list overflow into
// its file with it. Larger values than the registry's own maximum are ignored.
void applyRegistryValueLimitSetting();
