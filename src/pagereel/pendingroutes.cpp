// The routes whose printing machinery (the browser host) is not in this build
// yet. Each fails with a text, so the job is never taken for a success that wrote no file.
#include "pagereel/printtemplate.h"
#include "pagereel/vanecaster.h"
#include "printjob/utilities.h"

namespace {

bool notAvailable(const char* file, int line, std::u16string_view what, const std::u16string& input)
{
    logError(file, line, std::u16string(what) + u" printing is not available in this build [" + input + u"]");
    return false;
}

} // namespace

int Vanecaster::printHtml()
{
    PrintTemplate& settings = printTemplate();
    settings.printerName = printerName();
    settings.url = inputPath();
    settings.links = getIntParam(u"ToPdfLinks", 1) != 0 ? 1 : 0;
    notAvailable(__FILE__, __LINE__, u"HTML", inputPath());
    return -1;
}

