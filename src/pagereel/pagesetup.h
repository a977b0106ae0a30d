// The page setup of an HTML job: the "pageSetup_*" values Ravenhost leaves in the user's key turned
// into the page the print template lays the document out on. The template's rules hold: margins and
// sizes of 0 count as not set, the right and bottom margins only shrink the layout area, a layout
// area never goes below 20 mm, and a job without a page size (or with a value missing) lays out no
// page and fails.
#pragma once

#include <optional>
#include <string>

// The values as read; a missing value stays empty.
struct PageSetupValues {
    std::optional<std::u16string> orientation;
    std::optional<std::u16string> header;
    std::optional<std::u16string> footer;
    std::optional<int> marginLeft;
    std::optional<int> marginRight;
    std::optional<int> marginTop;
    std::optional<int> marginBottom;
    std::optional<int> pageWidth;
    std::optional<int> pageHeight;
};

// Reads "Software\Ravenquill\pageSetup_*" of the current user: the texts as strings, the numbers as
// DWORDs (a signed count of millimetres) or as decimal text.
PageSetupValues readPageSetupValues();

// Millimetres; -1 where a margin is not set.
struct TemplatePage {
    bool landscape = false;
    // The sheet, after a landscape orientation swapped the two.
    int pageWidth = 0;
    int pageHeight = 0;
    int marginLeft = -1;
    int marginRight = -1;
    int marginTop = -1;
    int marginBottom = -1;
    // The area the document is laid out in: the sheet less the margins that are set, at least 20 mm.
    int layoutWidth = 0;
    int layoutHeight = 0;
    std::u16string header; // empty: none
    std::u16string footer;
};

// The page the template prints on, or nothing when it prints nothing: a value missing, or a width or
// height not above 0.
std::optional<TemplatePage> templatePageLayout(const PageSetupValues& values);
