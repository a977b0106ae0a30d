// The routes whose printing machinery (the browser host, the Office automation) is not in this build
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

bool Vanecaster::printWord() { return notAvailable(__FILE__, __LINE__, u"Word", inputPath()); }
bool Vanecaster::printExcel() { return notAvailable(__FILE__, __LINE__, u"Excel", inputPath()); }
bool Vanecaster::printPowerPoint() { return notAvailable(__FILE__, __LINE__, u"PowerPoint", inputPath()); }
