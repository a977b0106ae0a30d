// ravenhost: the automation server. See winmain.h.
#include "base/text.h"
#include "server/winmain.h"

int main(int argc, char** argv)
{
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(toWide(argv[i]));
    return ravenhost::exitStatusFor(ravenhost::ravenhostMain(arguments));
}
