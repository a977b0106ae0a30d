/*
 * Holds the web service's process-wide state (log path, shared converter, converter factory)
 * behind one mutex, which is taken only for each read or swap. A replaced converter is destroyed
 * after the lock is released. createSoapConverter copies the factory under the lock and calls the
 * copy unlocked, so the factory never runs with the lock held; a thrown std::exception yields
 * null.
 */
#include "server/soap/soapstate.h"

#include <mutex>
#include <utility>

namespace {

std::mutex stateLock;
std::u16string logPath;
std::unique_ptr<SoapConverter> converter;
SoapConverterFactory factory;

} // namespace

std::u16string soapLogPath()
{
    std::lock_guard lock(stateLock);
    return logPath;
}

void setSoapLogPath(std::u16string path)
{
    std::lock_guard lock(stateLock);
    logPath = std::move(path);
}

SoapConverter* sharedSoapConverter() noexcept
{
    std::lock_guard lock(stateLock);
    return converter.get();
}

void setSharedSoapConverter(std::unique_ptr<SoapConverter> next)
{
    std::unique_ptr<SoapConverter> previous;
    {
        std::lock_guard lock(stateLock);
        previous = std::exchange(converter, std::move(next));
    }
    // Released outside the lock: the object's clean-up may take its time.
}

void setSoapConverterFactory(SoapConverterFactory next)
{
    std::lock_guard lock(stateLock);
    factory = std::move(next);
}

std::unique_ptr<SoapConverter> createSoapConverter()
{
    SoapConverterFactory make;
    {
        std::lock_guard lock(stateLock);
        make = factory;
    }
    if (!make)
        return nullptr;
    try {
        return make();
    } catch (const std::exception&) {
        return nullptr;
    }
}
