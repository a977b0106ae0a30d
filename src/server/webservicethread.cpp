/*
 * Runs the web service's thread. Unless a test installed its own body, it registers a converter
 * factory and hands the port to the global soapThreadMain. Each converter creates an object of the
 * converter class by its ProgID, takes that object's Cconverter, and forwards every SOAP put and
 * call to it, with the wrapper itself returning 0. SoapThread starts the body on a new thread,
 * detaching any earlier one.
 */
#include "server/webservicethread.h"

#include "base/diag.h"
#include "base/text.h"
#include "server/classes.h"
#include "server/converterclass.h"
#include "server/soap/soapconverter.h"
#include "server/soap/soapthread.h"

#include <mutex>
#include <system_error>

namespace ravenhost {
namespace {

std::mutex seamLock;
std::function<void(int)> testBody;

// The web service's converter: an object of the converter class made by its ProgID, as any client
// makes one, driven through the class's own converter.
class ClassConverter : public SoapConverter {
public:
    ClassConverter(ObjectRef object, Cconverter& converter) : object_(std::move(object)), converter_(converter) {}

    int32_t putFooter(const std::u16string& text) override { return set(&Cconverter::setFooter, text); }
    int32_t putHeader(const std::u16string& text) override { return set(&Cconverter::setHeader, text); }
    int32_t putMarginTop(int32_t value) override { return set(&Cconverter::setMarginTop, value); }
    int32_t putMarginBottom(int32_t value) override { return set(&Cconverter::setMarginBottom, value); }
    int32_t putMarginLeft(int32_t value) override { return set(&Cconverter::setMarginLeft, value); }
    int32_t putMarginRight(int32_t value) override { return set(&Cconverter::setMarginRight, value); }
    int32_t putPageOrientation(const std::u16string& text) override
    {
        return set(&Cconverter::setPageOrientation, text);
    }
    int32_t putPrinterName(const std::u16string& text) override { return set(&Cconverter::setPrinterName, text); }
    int32_t putScriptEnabled(bool enabled) override
    {
        // The boolean becomes -1 or 0, the VARIANT_BOOL values of true and false.
        converter_.setScriptEnabled(enabled ? -1 : 0);
        return 0;
    }
    // The conversion's own result goes out through `result`; the return value says only that the
    // call reached the converter.
    int32_t convert(const std::u16string& inFile, const std::u16string& outFile, bool postProcessing,
                    int32_t* result) override
    {
        *result = converter_.convert(inFile, outFile, postProcessing ? 1 : 0);
        return 0;
    }
    int32_t getErrorMessage(std::u16string* text) override
    {
        *text = converter_.getErrorMessage();
        return 0;
    }

private:
    // Calls any one-argument setter of Cconverter with the value, so each put is one line; `Value`
    // is deduced from the member pointer's parameter type.
    template <class Value> int32_t set(void (Cconverter::*setter)(Value), const auto& value)
    {
        (converter_.*setter)(value);
        return 0;
    }

    // Holds the object that converter_ was taken from, for this wrapper's lifetime.
    ObjectRef object_;
    Cconverter& converter_;
};

std::unique_ptr<SoapConverter> makeClassConverter()
{
    ObjectRef object;
    // Null on either failure: the class cannot be created, or its object yields no Cconverter.
    if (FAILED(serverClasses().createInstance(u"Ravenhost.converter", object)))
        return nullptr;
    Cconverter* converter = converterOf(object);
    if (!converter)
        return nullptr;
    return std::make_unique<ClassConverter>(std::move(object), *converter);
}

} // namespace

void setSoapThreadBodyForTest(std::function<void(int)> body)
{
    std::lock_guard lock(seamLock);
    testBody = std::move(body);
}

void soapThreadMain(int port)
{
    std::function<void(int)> body;
    {
        std::lock_guard lock(seamLock);
        body = testBody;
    }
    if (body) {
        body(port);
        return;
    }
    outputDebugString(formatString("soapThreadMain - web service thread for port %d", port));
    // Registered before the global ::soapThreadMain serves SOAP on the port, so the converters it
    // asks for come from makeClassConverter.
    setSoapConverterFactory(makeClassConverter);
    ::soapThreadMain(port);
}

SoapThread::~SoapThread()
{
    if (thread_.joinable())
        thread_.detach();
}

DWORD SoapThread::start(int port)
{
    try {
        std::thread thread(soapThreadMain, port);
        if (thread_.joinable())
            thread_.detach();
        thread_ = std::move(thread);
    } catch (const std::system_error& e) {
        return win32FromErrno(e.code().value());
    }
    return 0;
}

} // namespace ravenhost
