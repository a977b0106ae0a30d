// A LibreOffice that hangs: installed as soffice.bin (with a "soffice" beside it, as Debian lays them
// out), it takes any arguments and never converts anything. It ends by itself after two minutes, so
// a test that fails still leaves nothing running for long.
#include <chrono>
#include <thread>

int main()
{
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 1;
}
