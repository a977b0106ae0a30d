// One print of the page loaded in the browser control: the links pass before it (anchors marked
// with coloured borders, the list of their targets handed to the printer side), the print itself,
// and the markers removed after it, so the page's DOM is as it was.
#pragma once

#include "pagereel/links/linksdocument.h"
#include "platform/browser/browser.h"

#include <optional>
#include <string>

class IePrint {
public:
    // `linksFileOnly`: the list goes only to "links.xml", the printer key is left alone.
    IePrint(Browser& browser, std::u16string printerName, bool linksFileOnly = false);

    // Links pass (when wanted), `PSAPP` = 1 in the product key, the page printed on `setup`, markers
    // removed. The printout's bytes, or nothing after a logged failure.
    std::optional<std::string> printWithTemplate(bool links, const PrintSetup& setup, int timeoutMs);

    // Marks the page's anchors and stores their list for the printer. False after a failure that
    // logError recorded; the marks made so far stay until removeBookmarkMarkers.
    bool collectLinks();
    // Removes the marks this object made (also when collectLinks failed half-way).
    bool removeBookmarkMarkers();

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
    std::optional<int64_t> world_;
    int linkCount_ = 0;
};

// The script that marks the anchors, starting after `startColor`.
std::string markLinksScript(uint32_t startColor);
// The script that removes the marks again.
std::string removeMarkersScript();

// A process's registry values may be limited below the registry's own maximum by the
// environment's RAVENQUILL_REGISTRY_VALUE_LIMIT (bytes): tests make the links list overflow into
// its file with it. Larger values than the registry's own maximum are ignored.
void applyRegistryValueLimitSetting();
