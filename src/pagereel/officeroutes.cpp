// The Office routes of the tool: the job's input and printer, its link and bookmark options, and the
// machine's Office applications.
#include "pagereel/officeprint.h"
#include "pagereel/vanecaster.h"

namespace {

OfficeJob officeJob(const Vanecaster& job)
{
    return OfficeJob{job.inputPath(), job.printerName(), job.getIntParam(u"ToPdfLinks", 1),
                     job.getIntParam(u"ToPdfBookmarks", 1)};
}

} // namespace

bool Vanecaster::printWord()
{
    return printOfficeDocument(OfficeApp::Word, officeJob(*this), createOfficeApplication);
}
bool Vanecaster::printExcel()
{
    return printOfficeDocument(OfficeApp::Excel, officeJob(*this), createOfficeApplication);
}
bool Vanecaster::printPowerPoint()
{
    return printOfficeDocument(OfficeApp::PowerPoint, officeJob(*this), createOfficeApplication);
}
