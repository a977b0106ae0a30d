#include "server/classes.h"

#include "server/converterclass.h"
#include "server/pdfclass.h"
#include "server/testclass.h"

#include "base/text.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ravenhost {

namespace {

struct Factories {
    std::mutex mutex;
    std::function<ObjectRef()> converter = createConverterObject;
    std::function<ObjectRef()> pdf = createPdfObject;
};

Factories& factories()
{
    static Factories f;
    return f;
}

std::vector<ClassInfo> registeredClasses()
{
    Factories& f = factories();
    std::lock_guard lock(f.mutex);
    return {
        {converterClsid, u"Ravenhost.converter.1", u"Ravenhost.converter", u"converter Class", f.converter},
        {pdfClsid, u"Ravenhost.Pdf.1", u"Ravenhost.Pdf", u"Pdf Class", f.pdf},
    };
}

} // namespace

void setClassFactory(std::u16string_view clsid, std::function<ObjectRef()> create)
{
    Factories& f = factories();
    std::lock_guard lock(f.mutex);
    if (equalsNoCase(clsid, std::u16string_view(converterClsid)))
        f.converter = std::move(create);
    else if (equalsNoCase(clsid, std::u16string_view(pdfClsid)))
        f.pdf = std::move(create);
}

ClassTable serverClasses()
{
    ClassTable table;
    for (ClassInfo& c : registeredClasses())
        table.add(std::move(c));
    const char* test = std::getenv("RAVENQUILL_TEST_CLASSES");
    if (test && std::strcmp(test, "1") == 0)
        table.add(testClassInfo());
    return table;
}

ModuleRegistration serverRegistration(const std::u16string& modulePath)
{
    return {appId, u"Ravenhost", u"Ravenhost.EXE", libId, modulePath, registeredClasses()};
}

} // namespace ravenhost
