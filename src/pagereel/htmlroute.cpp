#include "pagereel/htmlroute.h"

#include "base/diag.h"
#include "base/text.h"
#include "pagereel/vanecaster.h"
#include "pagereel/links/ieprint.h"
#include "pagereel/printtemplate.h"
#include "printjob/printdoc.h"
#include "printjob/printers.h"
#include "printjob/utilities.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <poll.h>
#include <thread>

namespace {

constexpr UINT_PTR kLoadTimer = 1;
// A protocol call given "no limit" still needs a deadline; this one is never reached.
constexpr int kUnlimitedMs = INT_MAX / 2;

constexpr const char* kNoPage = "The page setup lays out no page";

// The texts of the route replace the last-error text, as the direct message writer does.
void writeMessage(const std::string& message)
{
    debugLog("%s\n", message.c_str());
}

// Dispatches every message waiting now. True when one of them was WM_QUIT.
bool dispatchQueued()
{
    MSG msg;
    while (PeekMessageW(&msg, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            return true;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return false;
}

// What the browser is given to load: a relative file path is taken from the current folder, since
// the browser's own current folder is not ours to rely on.
std::string navigationTarget(const std::u16string& input)
{
    const std::string text = toNarrow(input);
    const size_t colon = text.find(':');
    const bool scheme = colon != std::string::npos && colon > 0
                        && std::all_of(text.begin(), text.begin() + colon, [](char c) { return std::isalpha((unsigned char)c); });
    if (scheme || text.empty() || text[0] == '/' || text[0] == '\\')
        return text;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(text, error);
    return error ? text : path.string();
}

} // namespace

int htmlTimeout(std::optional<DWORD> keyValue, int defaultMs, int paramMs)
{
    const int fromKey = keyValue ? int(*keyValue) : defaultMs;
    return fromKey == defaultMs ? paramMs : fromKey;
}

PrintSetup printSetupFor(const TemplatePage& page)
{
    PrintSetup setup;
    setup.landscape = page.landscape;
    // The browser takes the sheet upright and turns it itself for a landscape printout.
    setup.paperWidthMm = page.landscape ? page.pageHeight : page.pageWidth;
    setup.paperHeightMm = page.landscape ? page.pageWidth : page.pageHeight;
    const int left = std::max(page.marginLeft, 0);
    const int top = std::max(page.marginTop, 0);
    setup.marginLeftMm = left;
    setup.marginTopMm = top;
    setup.marginRightMm = std::max(page.pageWidth - left - page.layoutWidth, 0);
    setup.marginBottomMm = std::max(page.pageHeight - top - page.layoutHeight, 0);
    setup.header = page.header;
    setup.footer = page.footer;
    return setup;
}

PrintController::PrintController(HtmlJob job) : job_(std::move(job)) {}

PrintController::~PrintController()
{
    stopWatching();
}

void PrintController::stopWatching()
{
    if (watchedDescriptor_ >= 0 && MessageLoop::current())
        MessageLoop::current()->unwatchDescriptor(watchedDescriptor_);
    watchedDescriptor_ = -1;
}

void PrintController::fail(const std::string& message)
{
    writeMessage(message);
    if (frame_)
        frame_->destroyWindow();
}

bool PrintController::createView(CMainFrame& frame)
{
    frame_ = &frame;
    printRequested_ = false;
    BrowserOptions options;
    options.program = job_.browserProgram;
    options.scripts = job_.scripts;
    browser_ = std::make_unique<Browser>(options);
    if (!browser_->start()) {
        outputDebugString("Browser: " + browser_->error() + "\n");
        fail("CreateControlEx failed");
        return false;
    }
    MessageLoop& loop = *MessageLoop::current();
    watchedDescriptor_ = browser_->descriptor();
    loop.watchDescriptor(watchedDescriptor_, POLLIN, [this](short) {
        if (!browser_->processInput()) {
            // The browser went away: its pipe would stay readable for ever.
            stopWatching();
            if (!printing_)
                navigationComplete(NavigationState::NavigateError);
        }
    });
    browser_->setNavigationHandler([this](NavigationState state) { navigationComplete(state); });
    if (!browser_->navigate(navigationTarget(job_.url))) {
        outputDebugString("Browser: " + browser_->error() + "\n");
        stopWatching();
        fail("CreateControlEx failed");
        return false;
    }
    // The load and the print share one limit: a page that never finishes loading ends the job.
    if (job_.loadTimeoutMs > 0 || job_.printTimeoutMs > 0) {
        const long long limit = (long long)std::max(job_.loadTimeoutMs, 0) + std::max(job_.printTimeoutMs, 0);
        loop.setTimer(kLoadTimer, UINT(std::min<long long>(limit, INT_MAX)), [this] {
            if (!printing_)
                fail("timeout navigating to document");
        });
    }
    return true;
}

void PrintController::navigationComplete(NavigationState state)
{
    // Once printing has begun the page is no longer watched: whatever it does now cannot undo a
    // printout that is being made or already made.
    if (printing_ || !frame_ || !frame_->isWindow())
        return;
    if (state == NavigationState::NavigateError) {
        fail("Error navigating to page [" + toNarrow(job_.url) + "]");
        return;
    }
    if (state == NavigationState::DocumentComplete && !printRequested_) {
        printRequested_ = true;
        frame_->postCommand(ID_PRINT_NOW);
    }
}

void PrintController::printAndWait()
{
    if (printing_ || !frame_ || !frame_->isWindow())
        return;
    // The watchdog is for loading: the pumping below must not let it end a job that is printing.
    printing_ = true;
    if (MessageLoop* loop = MessageLoop::current())
        loop->killTimer(kLoadTimer);

    SecurityAttributesHolder security;
    const std::u16string eventName = finishEventName();
    HANDLE event = CreateEventW(security.attributes(), FALSE, FALSE, eventName.c_str());
    if (!event) {
        fail("could not create finishPrintEvent");
        return;
    }
    const std::string url = toNarrow(job_.url);
    const int printTimeout = std::max(job_.printTimeoutMs, 0);
    std::string message;
    bool printed = true;
    // A page setup that lays out no page prints nothing: the driver would never be heard of, and
    // waiting for it would only delay a certain failure.
    if (!job_.page) {
        message = kNoPage;
        printed = false;
    } else {
        IePrint print(*browser_, job_.printerName);
        const std::optional<std::string> pdf =
            print.printWithTemplate(job_.links, printSetupFor(*job_.page), printTimeout > 0 ? printTimeout : kUnlimitedMs);
        if (!pdf) {
            outputDebugString("Browser: " + browser_->error() + "\n");
            message = "printToPdf failed.  URL [" + url + "]";
            printed = false;
        } else {
            const PrinterSettings printer(job_.printerName);
            if (!printDocument(printer.printerName().c_str(), u"Ravenhost html", pdf->data(), pdf->size())) {
                // Nothing reaches the driver: waiting for it would only delay the failure.
                message = "Could not spool the printout of [" + url + "] to [" + toNarrow(printer.printerName()) + "]";
                printed = false;
            }
        }
    }
    if (printed) {
        // The limit counts from the moment the driver has the printout, as it would from the start of
        // an asynchronous print: spooling returns once the driver program has ended.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        };
        std::string reason = "None";
        for (;;) {
            const long long remaining = printTimeout - elapsed();
            if (printTimeout > 0 && remaining <= 0) {
                reason = "Timeout";
                break;
            }
            const DWORD wait = MsgWaitForMultipleObjectsEx(1, &event, printTimeout > 0 ? DWORD(remaining) : INFINITE,
                                                           QS_ALLINPUT, MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
            if (wait == WAIT_OBJECT_0) {
                // The driver has the file; let what it posted meanwhile be handled before the frame goes.
                for (int i = 0; i < 10; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    dispatchQueued();
                }
                frame_->destroyWindow();
                CloseHandle(event);
                return;
            }
            if (wait == WAIT_ABANDONED) {
                reason = "Wait abandoned";
                break;
            }
            if (printTimeout > 0 && elapsed() >= printTimeout) {
                reason = "Timeout";
                break;
            }
            if (wait == WAIT_FAILED) {
                reason = "Wait failed";
                break;
            }
            if (dispatchQueued()) {
                reason = "Got WM_QUIT";
                break;
            }
        }
        message = formatText("Error [%s] after %d ms / %d ms, waiting for URL [%s] to print", reason.c_str(),
                             int(elapsed()), printTimeout, url.c_str());
    }
    fail(message);
    CloseHandle(event);
}

int Vanecaster::printHtml()
{
    PrintTemplate& settings = printTemplate();
    settings.printerName = printerName();
    settings.url = inputPath();
    settings.links = getIntParam(u"ToPdfLinks", 1) != 0 ? 1 : 0;

    HtmlJob job;
    job.printerName = settings.printerName;
    job.url = settings.url;
    job.links = settings.links != 0;
    job.scripts = getIntParam(u"ToPdfScript", 1) != 0;
    PrinterSettings printer(printerName());
    job.loadTimeoutMs = htmlTimeout(readPrinterDword(printer, u"waitForDocToLoadTimeout"), 30000,
                                    getIntParam(u"ToPdfNavTimeoutMs", 30000));
    job.printTimeoutMs = htmlTimeout(readPrinterDword(printer, u"waitForPrintingToComleteTimeout"), 200000,
                                     getIntParam(u"ToPdfPrintTimeoutMs", 200000));
    if (const char* program = std::getenv(kBrowserProgramVariable))
        job.browserProgram = program;
    // Ravenhost writes the page setup before it starts us; a hand-started run without it, or one
    // whose sizes leave no page, fails before the browser is even started.
    job.page = templatePageLayout(readPageSetupValues());
    if (!job.page) {
        writeMessage(kNoPage);
        return 0;
    }
    return runHtmlJob(job);
}

int runHtmlJob(const HtmlJob& job)
{
    PrintController controller(job);
    const int result = runMessageLoop([&controller](CMainFrame& frame) {
        frame.setPrintNow([&controller] { controller.printAndWait(); });
        return controller.createView(frame);
    });
    return result;
}
