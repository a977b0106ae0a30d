// Our stand-in for the product's Office add-in: the command bar "Ravenquill" of an application.
#pragma once

#include "platform/office/office.h"

#include <functional>
#include <string>

// The bar's layout: control 1 is a popup menu with one popup per product printer (captioned with
// the printer's name, its first control prints there); control 2 prints on the default printer.
// A command prints the PDF file that `activePdf` gives for the document open in the application
// (empty: none), with bookmarks or without as the printer key's "OfficePrintBookmarks" asks, and
// has the printer take its links out when "OfficePrintLinks" is 0 (the job's "KeepLinks" = 0); it
// reports a failure in the printer key's "OfficePrintError", as the add-in does, and returns only
// when the printer has finished with the job.
using ActivePdf = std::function<std::string(bool bookmarks)>;
std::shared_ptr<CommandBars> makeAddinCommandBars(ActivePdf activePdf);
