/*
 * Passes the command line straight to vanecasterMain and returns its exit code.
 */
#include "pagereel/vanecaster.h"

int main(int argc, char** argv)
{
    return vanecasterMain(argc, argv);
}
