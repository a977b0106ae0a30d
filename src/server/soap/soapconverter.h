// What the web service needs of the conversion object: its page-setup properties, convert and
// getErrorMessage, each with the HRESULT the automation class answers (0: done). The web service
// creates one object when it starts and keeps it, so the page setup one request leaves stays in force
// for the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SoapConverter {
public:
    virtual ~SoapConverter() = default;
    virtual int32_t putFooter(const std::u16string& text) = 0;
    virtual int32_t putHeader(const std::u16string& text) = 0;
    virtual int32_t putMarginTop(int32_t value) = 0;
    virtual int32_t putMarginBottom(int32_t value) = 0;
    virtual int32_t putMarginLeft(int32_t value) = 0;
    virtual int32_t putMarginRight(int32_t value) = 0;
    virtual int32_t putPageOrientation(const std::u16string& text) = 0;
    virtual int32_t putPrinterName(const std::u16string& text) = 0;
    virtual int32_t putScriptEnabled(bool enabled) = 0;
    // *result is 1 when the file was converted, 0 when not (getErrorMessage says why).
    virtual int32_t convert(const std::u16string& inFile, const std::u16string& outFile, bool postProcessing,
                            int32_t* result) = 0;
    virtual int32_t getErrorMessage(std::u16string* text) = 0;
};

// Creates the conversion object the way a client would by its ProgID "Ravenhost.converter"; null
// when it cannot be created.
using SoapConverterFactory = std::function<std::unique_ptr<SoapConverter>()>;

// Ravenhost sets the factory before it starts the web service. Without one the service finds no
// converter, logs that it could not create one, and does not serve.
void setSoapConverterFactory(SoapConverterFactory factory);
