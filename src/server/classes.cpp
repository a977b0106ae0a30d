/*
 * Builds both the class table the local server creates objects from and the registration record
 * from one list holding the converter and Pdf classes.
 */
#include "server/classes.h"

#include "server/converterclass.h"
#include "server/pdfclass.h"
#include "server/testclass.h"

#include <cstdlib>
#include <cstring>

namespace ravenhost {

namespace {

std::vector<ClassInfo> registeredClasses()
{
    return {
        {converterClsid, u"Ravenhost.converter.1", u"Ravenhost.converter", u"converter Class", createConverterObject},
        {pdfClsid, u"Ravenhost.Pdf.1", u"Ravenhost.Pdf", u"Pdf Class", createPdfObject},
    };
}

} // namespace

ClassTable serverClasses()
{
    ClassTable table;
    for (ClassInfo& c : registeredClasses())
        table.add(std::move(c));
    const char* test = std::getenv("RAVENQUILL_TEST_CLASSES");
    // Only the exact value "1" adds the test class, and serverRegistration never includes it.
    if (test && std::strcmp(test, "1") == 0)
        table.add(testClassInfo());
    return table;
}

ModuleRegistration serverRegistration(const std::u16string& modulePath)
{
    return {appId, u"Ravenhost", u"Ravenhost.EXE", libId, modulePath, registeredClasses()};
}

} // namespace ravenhost
