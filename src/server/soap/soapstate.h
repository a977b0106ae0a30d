// The web service's process-wide state, shared by its thread and the operations the dispatcher calls.
#pragma once

#include "server/soap/soapconverter.h"

#include <memory>
#include <string>

// The daily log's path and prefix (empty: no log).
std::u16string soapLogPath();
void setSoapLogPath(std::u16string path);

// The converter the thread created; null before that and after the thread ends. Only the service
// thread converts, one request at a time.
SoapConverter* sharedSoapConverter() noexcept;
void setSharedSoapConverter(std::unique_ptr<SoapConverter> converter);

// The converter the factory makes; null without a factory or when it fails.
std::unique_ptr<SoapConverter> createSoapConverter();
