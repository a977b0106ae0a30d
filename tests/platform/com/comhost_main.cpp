// A stand-in for ravenhost in the tests of the COM layer: registers, unregisters or serves
// ravenhost's class table exactly as the server does, without the rest of the program.
//   comhost [/regserver | /unregserver]
#include "server/classes.h"

#include "platform/com/dbushost.h"
#include "platform/process/process.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const std::u16string module = moduleFileName();
    HRESULT hr = S_OK;
    if (argc > 1 && std::strcmp(argv[1], "/regserver") == 0) {
        hr = registerServer(ravenhost::serverRegistration(module));
    } else if (argc > 1 && std::strcmp(argv[1], "/unregserver") == 0) {
        hr = unregisterServer(ravenhost::serverRegistration(module));
    } else {
        std::signal(SIGTERM, [](int) { requestHostStop(); });
        hr = runLocalServer(ravenhost::serverClasses(), HostOptions::fromEnvironment());
    }
    if (FAILED(hr))
        std::fprintf(stderr, "comhost: %s %s\n", hresultHex(hr).c_str(), hresultText(hr).c_str());
    return FAILED(hr) ? 1 : 0;
}
