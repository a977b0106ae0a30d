// The frame and its loop: the commands it knows, how it ends, and a print handler that pumps the
// queue itself.
#include "pagereel/mainframe.h"

#include <gtest/gtest.h>

namespace {

TEST(Frame, CommandsAndTheEndOfTheLoop)
{
    int printed = 0;
    const int result = runMessageLoop([&](CMainFrame& frame) {
        frame.setPrintNow([&] { ++printed; });
        // Handled and harmless, in the order posted; exit closes the frame, which ends the loop.
        frame.postCommand(ID_FILE_NEW);
        frame.postCommand(ID_APP_ABOUT);
        frame.postCommand(ID_PRINT_NOW);
        frame.postCommand(ID_APP_EXIT);
        return true;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed, 1);
}

TEST(Frame, AViewThatCannotBeMadeEndsAtOnceWithZero)
{
    EXPECT_EQ(runMessageLoop([](CMainFrame&) { return false; }), 0);
}

TEST(Frame, APrintHandlerThatTakesTheQuitMessageStillEndsTheLoop)
{
    const int result = runMessageLoop([](CMainFrame& frame) {
        frame.setPrintNow([&frame] {
            frame.destroyWindow();
            frame.destroyWindow(); // once only
            MSG msg;
            while (PeekMessageW(&msg, PM_REMOVE))
                DispatchMessageW(&msg);
        });
        frame.postCommand(ID_PRINT_NOW);
        return true;
    });
    EXPECT_EQ(result, 1);
}

} // namespace
