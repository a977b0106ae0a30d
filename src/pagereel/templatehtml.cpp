// The print template: the print engine loads it in place of its own layout. It reads the page setup
// Ravenhost left in the user's key, lays the document out on pages of that size (margins, header and
// footer), fills in the page total and prints every page without a dialog. pagesetup.cpp holds the
// same page rules for the code that prints without this engine.
#include "pagereel/printtemplate.h"

// readNumber turns 0 or a non-number into -1, meaning unset. Landscape swaps the two sizes, and
// the margins are then subtracted and the result kept to at least 20mm: A4 portrait, 210 x 297
// with 10mm margins, gives 190 x 277mm. Each layout rect names the next id as NEXTRECT, so
// overflowing content makes onPageComplete add a page. When layout stops, the script waits for the
// last rect's document to be ready, writes lastPage into every "hfPageTotal" span, waits again and
// prints.
const std::string_view kPrintTemplateHtml = R"TEMPLATE(<HTML XMLNS:IE>
<HEAD>
<?IMPORT NAMESPACE="IE" IMPLEMENTATION="#default">
<SCRIPT LANGUAGE="JScript">
var lastPage = 0;
var pageStyle = "";
var lastLayoutRect = null;
var hasHeader = false;
var hasFooter = false;
var whenReady = null;
var regBase = "HKEY_CURRENT_USER\\Software\\Ravenquill\\";

function readNumber(shell, name)
{
    var value = parseFloat(shell.RegRead(regBase + name));
    return (isNaN(value) || value == 0) ? -1 : value;
}

function addFirstPage()
{
    var shell = new ActiveXObject("WScript.Shell");
    var orientation = shell.RegRead(regBase + "pageSetup_orientation");
    var left = readNumber(shell, "pageSetup_marginLeft");
    var right = readNumber(shell, "pageSetup_marginRight");
    var top = readNumber(shell, "pageSetup_marginTop");
    var bottom = readNumber(shell, "pageSetup_marginBottom");
    var width = readNumber(shell, "pageSetup_pageWidth");
    var height = readNumber(shell, "pageSetup_pageHeight");
    var header = shell.RegRead(regBase + "pageSetup_header");
    var footer = shell.RegRead(regBase + "pageSetup_footer");

    if (left >= 0) pageStyle += "margin-left:" + left + "mm;";
    if (top >= 0) pageStyle += "margin-top:" + top + "mm;";
    if (orientation != "") {
        printer.orientation = orientation;
        if (orientation == "landscape") { var w = width; width = height; height = w; }
    }
    if (width <= 0 || height <= 0)
        return;
    if (left > 0) width -= left;
    if (right > 0) width -= right;
    if (top > 0) height -= top;
    if (bottom > 0) height -= bottom;
    if (width < 20) width = 20;
    if (height < 20) height = 20;
    pageStyle += "width:" + width + "mm;height:" + height + "mm;";

    if (header != "") { headerfooter.textHead = header; hasHeader = true; }
    if (footer != "") { headerfooter.textFoot = footer; hasFooter = true; }
    headerfooter.url = dialogArguments.__IE_BrowseDocument.URL;
    headerfooter.title = dialogArguments.__IE_BrowseDocument.title;
    addPage();
}

function addPage()
{
    headerfooter.page = lastPage + 1;
    var html = "<IE:DEVICERECT ID='devicerect" + (lastPage + 1) + "' MEDIA='print' STYLE='" + pageStyle + "'>";
    if (hasHeader) html += headerfooter.htmlHead;
    html += "<IE:LAYOUTRECT ID='layoutrect" + (lastPage + 1) + "' ONLAYOUTCOMPLETE='onPageComplete()' "
          + "NEXTRECT='layoutrect" + (lastPage + 2) + "' STYLE='" + pageStyle + "'"
          + (lastPage == 0 ? " CONTENTSRC='document'" : "") + "/>";
    if (hasFooter) html += headerfooter.htmlFoot;
    html += "</IE:DEVICERECT>";
    devicecontainer.insertAdjacentHTML("beforeEnd", html);
    lastPage = lastPage + 1;
}

function onPageComplete()
{
    if (event.contentOverflow) {
        event.srcElement.onlayoutcomplete = null;
        addPage();
    } else {
        setTimeout("WaitForReadyThenCall(doPageTotals)", 50);
    }
}

function WaitForReadyThenCall(fn)
{
    if (fn != null) whenReady = fn;
    if (lastLayoutRect == null) lastLayoutRect = document.all["layoutrect" + lastPage];
    if (lastLayoutRect == null) { setTimeout("WaitForReadyThenCall(null)", 50); return; }
    var doc = lastLayoutRect.contentDocument;
    if (doc.readyState == "complete") whenReady();
    else doc.onreadystatechange = whenReady;
}

function doPageTotals()
{
    lastLayoutRect.contentDocument.onreadystatechange = null;
    var spans = document.getElementsByTagName("span");
    for (var i = 0; i < spans.length; i++)
        if (spans[i].className == "hfPageTotal") spans[i].innerText = lastPage;
    setTimeout("WaitForReadyThenCall(printWhenComplete)", 50);
}

function printWhenComplete()
{
    lastLayoutRect.contentDocument.onreadystatechange = null;
    PrintNow();
}

function PrintNow()
{
    try { printer.ensurePrintDialogDefaults(); } catch (e) {}
    printer.startDoc("Ravenhost html");
    for (var i = 1; i <= lastPage; i++)
        printer.printPage(document.all["devicerect" + i]);
    printer.stopDoc();
}
</SCRIPT>
</HEAD>
<BODY ONLOAD="addFirstPage()">
<IE:TEMPLATEPRINTER ID="printer"/>
<IE:HEADERFOOTER ID="headerfooter"/>
<DIV ID="devicecontainer"></DIV>
</BODY>
</HTML>
)TEMPLATE";
